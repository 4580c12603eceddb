// Shared pieces of the backup and restore tests: a pristine copy of the test
// drive's image to compare against, direct reads of cluster runs, images in
// the shape of a backup, and the heads of the runs' output.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ntfs_converter.h"
#include "synthetic_volume.h"
#include "tool_run.h"
#include "tool_texts.h"

namespace backup_test {

namespace fx = keldravon::fixtures;

// The copy of the image taken before the runs: <directory>/pristine.img.
inline std::string pristine(const TestDrive& drive) {
  return path_in(drive, "pristine.img");
}

// Freezes the image as it is now; later runs are compared with this copy.
inline bool keep_pristine(const TestDrive& drive) {
  return copy_file(drive.image, pristine(drive));
}

inline bool image_unchanged(const TestDrive& drive) {
  return files_equal(drive.image, pristine(drive));
}

// `count` clusters of `cluster_bytes` from `first_cluster`, read straight
// from the image file.
inline std::string clusters_of(const std::string& image, std::uint64_t first_cluster,
                               std::uint64_t count, std::uint64_t cluster_bytes) {
  return read_file_range(image, first_cluster * cluster_bytes,
                         static_cast<std::size_t>(count * cluster_bytes));
}

// A synthetic NTFS 3.0 volume with the MFT and the mirror where the test
// wants them, so the cluster numbers in the expected output are fixed. Its
// MFT holds records 0 to 3 ($Volume the last), and the rest of each head no
// record, where a restore may write what a backup of the volume holds.
inline bool write_volume(const TestDrive& drive, std::uint8_t sectors_per_cluster,
                         std::uint64_t mft_cluster, std::uint64_t mirror_cluster) {
  fx::SyntheticVolume volume;
  volume.boot.sectors_per_cluster = sectors_per_cluster;
  volume.boot.mft_cluster = mft_cluster;
  volume.boot.mft_mirror_cluster = mirror_cluster;
  volume.mft_record_count = 4;
  return fx::write_synthetic_volume(drive.image, volume) && keep_pristine(drive);
}

// `count` images of `cluster_bytes` in the shape of the volume's heads (as a
// full backup holds them): every 1,024-byte record slot that holds a FILE
// record there is kept whole, and so are the last two bytes of every
// sector; every other byte carries a pattern of its image's own. So each
// image past the records is told apart from the others and from the volume,
// and a restore still takes the file for this volume's backup: it writes
// the volume's own records and, where the volume holds none, the patterns.
inline std::string pattern_images(const std::string& heads, std::size_t count,
                                  std::size_t cluster_bytes) {
  constexpr std::size_t RECORD = 1024;
  std::string bytes(count * cluster_bytes, '\0');
  for (std::size_t sector = 0; sector < bytes.size(); sector += 512) {
    const std::size_t slot = sector - sector % RECORD;
    const bool record = slot + 4 <= heads.size() && heads.compare(slot, 4, "FILE") == 0;
    for (std::size_t index = sector; index < sector + 512; ++index) {
      const bool kept = record || index % 512 >= 510;
      if (kept && index < heads.size()) {
        bytes[index] = heads[index];
      } else if (!kept) {
        const std::size_t image = index / cluster_bytes;
        bytes[index] = static_cast<char>(0xA0 + image * 7 + (index % 251));
      }
    }
  }
  return bytes;
}

inline std::string image_of(const std::string& images, std::size_t index,
                            std::size_t cluster_bytes) {
  return images.substr(index * cluster_bytes, cluster_bytes);
}

inline bool write_at(const std::string& image, std::uint64_t offset, const std::string& bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return fx::write_bytes_at(image, offset, {data, bytes.size()});
}

// Writes `bytes` at `cluster` of an image file; tests build the image a run
// should leave from a copy of the pristine one and compare the two whole.
inline bool put_cluster(const std::string& image, std::uint64_t cluster,
                        std::uint64_t cluster_bytes, const std::string& bytes) {
  return write_at(image, cluster * cluster_bytes, bytes);
}

// ---- the tool's texts, as it prints them ------------------------------------

// After the boot sector ("\n"), the driver's "\n" and the detection result.
inline const std::string MARKED_NTFS5 = "\n\n" + marked_as('x', 5);
inline const std::string NOT_DETECTED = std::string("\n\n") + UNDETECTED;

inline const std::string CONFIRMATION = DISCLAIMER + reminder('x') + QUESTION + "\n\n";

// The output of a backup run up to the backup's own lines.
inline std::string backup_start() {
  return std::string(BANNER) + read_only_open_ok('x') + MARKED_NTFS5;
}
// The same for a restore (or any writing run) given -y.
inline std::string restore_start() {
  return std::string(BANNER) + exclusive_open_ok('x') + MARKED_NTFS5;
}

}  // namespace backup_test
