// keldravon-survey run as a user runs it: on synthetic volumes whose
// records hold what ntfs-3g cannot write (quota charges and change journal
// stamps, a $UsnJrnl, a hole written as LCN -1, a torn record), and on
// volumes ntfs-3g wrote through its FUSE mount (reparse point, EFS file,
// sparse file, object id beside the controls: a compressed folder, a named
// stream, 42 hard links), converted to the NT 4 / Windows 2000 layout and
// then marked 1.2, with TSK's istat as the independent reader of each
// record found; and an MFT fragmented over the volume whose every record
// is reached. The volume is never changed.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ntfs_converter.h"
#include "survey_records.h"
#include "synthetic_volume.h"
#include "tool_run.h"

namespace {

namespace fx = keldravon::fixtures;
using namespace survey_records;

RunOptions survey_options() {
  RunOptions options;
  options.binary = KELDRAVON_SURVEY_BINARY;
  return options;
}

ToolResult survey_on(const TestDrive& drive, const std::vector<std::string>& arguments) {
  return run_on(drive, arguments, survey_options());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// ---- synthetic volumes --------------------------------------------------------------

fx::SyntheticVolume synthetic() {
  fx::SyntheticVolume volume;
  volume.mft_record_count = 24;
  return volume;
}

// The first lines of every synthetic volume's report, and the findings in
// all of them: $Secure and $Extend in records 9 and 11 (the writer's names
// of them).
constexpr char SYNTHETIC_HEAD[] =
    "drive\tx:\nversion\t3.0\nvolume-flags\t0x0008\nrecords\t24\nrecord-bytes\t1024\n"
    "extents\t1\nreads\t3\nextent\t0\t4\t6\n";
constexpr char SYNTHETIC_STRUCTURES[] =
    "windows-2000\tsecure\t9\t\\$Secure\t0x0\n"
    "windows-2000\textend\t11\t\\$Extend\t0x0\n";

TEST(SurveySynthetic, NothingOnAPlainVolume) {
  TestDrive drive = make_test_drive("survey-plain");
  const fx::SyntheticVolume volume = synthetic();
  ASSERT_TRUE(fx::write_synthetic_volume(drive.image, volume));
  const std::string before = read_file(drive.image);
  const ToolResult tab = survey_on(drive, {"-t", "x:"});
  EXPECT_EQ(tab.exit_code, 0);
  EXPECT_EQ(tab.output, std::string(SYNTHETIC_HEAD) + SYNTHETIC_STRUCTURES + "complete\tyes\n");
  const ToolResult screen = survey_on(drive, {"x:"});
  EXPECT_EQ(screen.exit_code, 0);
  EXPECT_EQ(screen.output,
            "keldravon-survey: drive x:, opened read-only\n"
            "  NTFS version 3.0, volume flags 0x0008\n"
            "  $MFT: 24 records of 1024 bytes in 1 extent, 3 reads\n"
            "\n"
            "NT 4 cannot use these files:\n"
            "  none\n"
            "\n"
            "Windows 2000's own structures (NT 4 cannot use them either):\n"
            "  $Secure (record 9): 1 file\n"
            "    record 9  \\$Secure\n"
            "  $Extend (record 11): 1 file\n"
            "    record 11  \\$Extend\n"
            "\n"
            "NT 4 can use these as they are:\n"
            "  none\n"
            "\n"
            "Unreadable records: none\n"
            "\n"
            "A backup made with keldravon -b holds only the heads of $MFT and $MFTMirr\n"
            "(their first clusters), not the files above.\n");
  EXPECT_EQ(read_file(drive.image), before);
  remove_when_passed(drive);
}

TEST(SurveySynthetic, WhatNtfs3gCannotWrite) {
  TestDrive drive = make_test_drive("survey-synthetic");
  const fx::SyntheticVolume volume = synthetic();
  ASSERT_TRUE(fx::write_synthetic_volume(drive.image, volume));
  // Record 12 is $UsnJrnl in $Extend, its $J sparse: Windows 2000's own,
  // not a user's sparse file.
  ASSERT_TRUE(fx::write_mft_record(
      drive.image, volume, 12,
      record({standard_information(0x220, true, 0, 0, 0, 0x100), file_name("$UsnJrnl", 11),
              non_resident(0x80, {0x01, 0x10, 0x21, 0x04, 0x64, 0x00, 0x00}, "$J", 0x8000),
              resident(0x80, Bytes(32, 0), "$Max")})));
  ASSERT_TRUE(fx::write_mft_record(
      drive.image, volume, 16,
      record({standard_information(0, true, 0x102, 0, 8192, 0x2000), file_name("charged"),
              resident(0x50, le(0, 20)), resident(0x80, {})})));
  ASSERT_TRUE(fx::write_mft_record(drive.image, volume, 17,
                                   record({standard_information(), file_name("minus-one"),
                                           non_resident(0x80, {0x11, 0x04, 0xFF, 0x00})})));
  // A 48-byte $STANDARD_INFORMATION followed by bytes that would read as
  // quota fields: nothing.
  ASSERT_TRUE(fx::write_mft_record(
      drive.image, volume, 18,
      record({standard_information(), resident(0x80, Bytes(40, 0xFF), "x"), file_name("nt4")})));
  const std::string before = read_file(drive.image);
  const ToolResult tab = survey_on(drive, {"-t", "x:"});
  EXPECT_EQ(tab.exit_code, 3);
  EXPECT_EQ(tab.output, std::string(SYNTHETIC_HEAD) +
                            "cannot-use\tsparse\t17\t\\minus-one\t0x0\n"
                            "cannot-use\tquota-charge\t16\t\\charged\t0x102\n"
                            "cannot-use\tusn-stamp\t16\t\\charged\t0x0\n" +
                            SYNTHETIC_STRUCTURES +
                            "windows-2000\textend-file\t12\t\\$Extend\\$UsnJrnl\t0x0\n"
                            "can-use\tnamed-stream\t18\t\\nt4\t0x0\n"
                            "complete\tyes\n");
  EXPECT_EQ(read_file(drive.image), before);
  remove_when_passed(drive);
}

// A file's names spread over its base record and an extension record are
// one file's links, counted together; one name beside an attribute list is
// no link.
TEST(SurveySynthetic, HardLinksCountTheNamesOfEveryRecordOfAFile) {
  TestDrive drive = make_test_drive("survey-synthetic");
  const fx::SyntheticVolume volume = synthetic();
  ASSERT_TRUE(fx::write_synthetic_volume(drive.image, volume));
  ASSERT_TRUE(fx::write_mft_record(
      drive.image, volume, 16,
      record({standard_information(), resident(0x20, le(0, 32)), file_name("split"),
              file_name("SPLIT~1", 5, 2), resident(0x80, {})})));
  ASSERT_TRUE(fx::write_mft_record(
      drive.image, volume, 17, record({file_name("split two"), file_name("split three")}, 1, 16)));
  ASSERT_TRUE(fx::write_mft_record(drive.image, volume, 18,
                                   record({standard_information(), resident(0x20, le(0, 32)),
                                           file_name("alone"), resident(0x80, {})})));
  const ToolResult tab = survey_on(drive, {"-t", "x:"});
  EXPECT_EQ(tab.exit_code, 0);
  EXPECT_EQ(tab.output, std::string(SYNTHETIC_HEAD) + SYNTHETIC_STRUCTURES +
                            "can-use\thard-links\t16\t\\split\t0x3\n"
                            "can-use\tattribute-list\t16\t\\split\t0x0\n"
                            "can-use\tattribute-list\t18\t\\alone\t0x0\n"
                            "complete\tyes\n");
  const ToolResult screen = survey_on(drive, {"x:"});
  EXPECT_NE(screen.output.find("    record 16  \\split  (names 3)\n"), std::string::npos)
      << screen.output;
  remove_when_passed(drive);
}

TEST(SurveySynthetic, TornRecordMakesTheReportIncomplete) {
  TestDrive drive = make_test_drive("survey-torn");
  const fx::SyntheticVolume volume = synthetic();
  ASSERT_TRUE(fx::write_synthetic_volume(drive.image, volume));
  Bytes torn = record({standard_information(0x400), file_name("torn")});
  torn[510] ^= 0x01;
  ASSERT_TRUE(fx::write_mft_record(drive.image, volume, 20, torn));
  Bytes bad = record({standard_information(), file_name("bad")});
  std::copy_n("BAAD", 4, bad.begin());
  ASSERT_TRUE(fx::write_mft_record(drive.image, volume, 21, bad));
  const ToolResult tab = survey_on(drive, {"-t", "x:"});
  EXPECT_EQ(tab.exit_code, 4);
  EXPECT_EQ(tab.output, std::string(SYNTHETIC_HEAD) + SYNTHETIC_STRUCTURES +
                            "unreadable\t20\t21\ncomplete\tno\n");
  const ToolResult screen = survey_on(drive, {"x:"});
  EXPECT_EQ(screen.exit_code, 4);
  EXPECT_NE(screen.output.find("\nUnreadable records: 2\n  20-21\n\nThe report is incomplete: what "
                               "the unreadable records hold is not known.\n"),
            std::string::npos)
      << screen.output;
  remove_when_passed(drive);
}

TEST(SurveySynthetic, MftThatEndsEarlyIsIncomplete) {
  TestDrive drive = make_test_drive("survey-cut");
  fx::SyntheticVolume volume = synthetic();
  volume.image_bytes = fx::mft_byte_offset(volume) + 2048 + 4096;  // records 0 to 5
  ASSERT_TRUE(fx::write_synthetic_volume(drive.image, volume));
  const ToolResult tab = survey_on(drive, {"-t", "x:"});
  EXPECT_EQ(tab.exit_code, 4);
  EXPECT_NE(tab.output.find("unreadable\t"), std::string::npos) << tab.output;
  EXPECT_NE(tab.output.find("complete\tno\n"), std::string::npos);
  remove_when_passed(drive);
}

// An MFT of 32 records (8 clusters of 4 KiB) in three extents and a hole:
// record 0 maps VCNs 0-1 (at cluster 4) and its attribute list names record
// 7, whose $DATA maps the rest: VCNs 2-3 at cluster 8 (past a gap of two
// clusters that still hold stale copies of records 8-15), VCN 4 a hole,
// VCNs 5-7 at cluster 12. Records 20-31 each have a named stream, so the
// report names every one of them at its place (record 22 has an object id
// instead).
TEST(SurveySynthetic, MftSpreadByItsAttributeList) {
  TestDrive drive = make_test_drive("survey-list");
  fx::SyntheticVolume volume = synthetic();
  volume.mft_record_count = 16;
  ASSERT_TRUE(fx::write_synthetic_volume(drive.image, volume));
  ASSERT_EQ(fx::mft_byte_offset(volume), 4u * 4096);
  const auto list_entry = [](std::uint32_t type, std::uint64_t vcn, std::uint64_t record) {
    Bytes entry(32, 0);
    const Bytes fields[] = {le(type, 4), le(32, 2)};
    std::copy(fields[0].begin(), fields[0].end(), entry.begin());
    std::copy(fields[1].begin(), fields[1].end(), entry.begin() + 4);
    const Bytes at_vcn = le(vcn, 8);
    const Bytes reference = le(record | std::uint64_t{1} << 48, 8);
    std::copy(at_vcn.begin(), at_vcn.end(), entry.begin() + 8);
    std::copy(reference.begin(), reference.end(), entry.begin() + 16);
    return entry;
  };
  Bytes list;
  for (const Bytes& entry : {list_entry(0x10, 0, 0), list_entry(0x30, 0, 0), list_entry(0x80, 0, 0),
                             list_entry(0x80, 2, 7)}) {
    list.insert(list.end(), entry.begin(), entry.end());
  }
  const auto write_at = [&](std::uint64_t cluster, std::uint64_t record_in_it, const Bytes& bytes) {
    ASSERT_TRUE(fx::write_bytes_at(drive.image, cluster * 4096 + record_in_it * 1024, bytes));
  };
  write_at(4, 0,
           record({standard_information(), file_name("$MFT"), resident(0x20, list),
                   non_resident(0x80, {0x11, 0x02, 0x04, 0x00}, "", 0, 0, 32768)}));
  write_at(4, 7,
           record({non_resident(0x80, {0x11, 0x02, 0x08, 0x01, 0x01, 0x11, 0x03, 0x04, 0x00}, "", 0,
                                2, 32768)},
                  1, std::uint64_t{1} << 48));
  for (std::uint32_t index = 8; index < 16; ++index) {
    write_at(8, index - 8, fx::synthetic_record(volume, index));
  }
  for (std::uint32_t index = 20; index < 32; ++index) {
    const Bytes stream = index == 22 ? resident(0x40, le(0, 16)) : resident(0x80, {1}, "s");
    write_at(12, index - 20,
             record({standard_information(), file_name("file" + std::to_string(index)),
                     resident(0x80, {}), stream}));
  }
  const ToolResult tab = survey_on(drive, {"-t", "x:"});
  EXPECT_EQ(tab.exit_code, 4);
  std::string streams;
  for (int index = 20; index < 32; ++index) {
    if (index == 22) continue;
    streams += "can-use\tnamed-stream\t" + std::to_string(index) + "\t\\file" +
               std::to_string(index) + "\t0x0\n";
  }
  // The boot sector, record 0 and record 7; then one read spans the gap
  // from cluster 4 to 9 and one reads 12 to 14.
  EXPECT_EQ(tab.output,
            "drive\tx:\nversion\t3.0\nvolume-flags\t0x0008\nrecords\t32\nrecord-bytes\t1024\n"
            "extents\t3\nreads\t5\n"
            "extent\t0\t4\t2\nextent\t2\t8\t2\nextent\t4\t-\t1\nextent\t5\t12\t3\n"
            "cannot-use\tobject-id\t22\t\\file22\t0x0\n" +
                std::string(SYNTHETIC_STRUCTURES) + streams + "unreadable\t16\t19\ncomplete\tno\n");
  remove_when_passed(drive);
}

TEST(SurveyCommandLine, UsageVersionAndDrives) {
  TestDrive drive = make_unmapped_drive("survey-line");
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    bool usage;
  };
  for (const Case& line :
       {Case{{}, 2, true}, Case{{"-x", "x:"}, 2, true}, Case{{"x:", "y:"}, 2, true},
        Case{{"--help"}, 0, true}, Case{{"-h"}, 0, true}}) {
    const ToolResult result = survey_on(drive, line.arguments);
    EXPECT_EQ(result.exit_code, line.exit_code);
    EXPECT_EQ(result.output.rfind("usage: keldravon-survey [-t] X:\n", 0) == 0, line.usage);
  }
  const ToolResult version = survey_on(drive, {"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.output, "keldravon-survey " KELDRAVON_VERSION "\n");
  const ToolResult unmapped = run_on(drive, {"x:"}, capturing_errors(survey_options()));
  EXPECT_EQ(unmapped.exit_code, 4);
  EXPECT_EQ(unmapped.output, "keldravon-survey: cannot open drive x: for reading.\n");
  EXPECT_EQ(unmapped.errors.rfind("keldravon-survey: ", 0), 0u) << unmapped.errors;
  remove_when_passed(drive);

  // A drive that holds no NTFS volume: the report says why it stopped.
  TestDrive other = make_test_drive("survey-not-ntfs");
  ASSERT_TRUE(write_file(other.image, std::string(65536, '\x5A')));
  const ToolResult not_ntfs = survey_on(other, {"x:"});
  EXPECT_EQ(not_ntfs.exit_code, 4);
  EXPECT_EQ(not_ntfs.output,
            "keldravon-survey: drive x:, opened read-only\n"
            "  the survey stopped: the drive has no NTFS boot sector\n"
            "\nThe report is incomplete: no record was surveyed.\n");
  const ToolResult not_ntfs_tab = survey_on(other, {"-t", "x:"});
  EXPECT_EQ(not_ntfs_tab.exit_code, 4);
  EXPECT_EQ(not_ntfs_tab.output,
            "drive\tx:\nfailure\tthe drive has no NTFS boot sector\ncomplete\tno\n");
  remove_when_passed(other);
}

// ---- volumes ntfs-3g wrote ------------------------------------------------------------

// ntfs-3g mounted in the foreground on a folder of the test, so that the
// image holds every write once the process has ended after the unmount.
class Ntfs3gMount {
 public:
  Ntfs3gMount(const std::string& image, const std::string& folder, const std::string& options)
      : folder_(folder) {
    mkdir(folder.c_str(), 0700);
    struct stat parent {};
    stat((folder + "/..").c_str(), &parent);
    process_ = start_background({{"ntfs-3g", "-o", "no_detach," + options, image, folder},
                                 "",
                                 {},
                                 ChildStream::DISCARD,
                                 ChildStream::DISCARD,
                                 ChildStream::DISCARD,
                                 ""});
    for (int wait = 0; wait < 200 && process_.pid > 0; ++wait) {
      struct stat status {};
      if (stat(folder.c_str(), &status) == 0 && status.st_dev != parent.st_dev) {
        mounted_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  bool mounted() const { return mounted_; }
  std::string path(const std::string& name) const { return folder_ + "/" + name; }
  // Unmounts and waits for ntfs-3g to end; true when it ended well.
  bool finish() {
    if (process_.pid <= 0) return false;
    if (mounted_) run_program({"umount", folder_}, ChildStream::DISCARD);
    mounted_ = false;
    return finish_background(process_) == 0;
  }
  ~Ntfs3gMount() {
    if (process_.pid > 0 && process_.output == -1 && mounted_) finish();
  }

 private:
  std::string folder_;
  BackgroundProcess process_;
  bool mounted_ = false;
};

bool can_mount() {
  return fx::ntfs_tools_available() && !running_emulated() &&
         access("/dev/fuse", R_OK | W_OK) == 0 && access("/usr/bin/ntfs-3g", X_OK) == 0;
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream stream(path, std::ios::binary);
  stream << text;
  return static_cast<bool>(stream.flush());
}

bool set_attribute(const std::string& path, const std::string& name, const Bytes& value) {
  return setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

// A reparse point (a symbolic link, as WSL stores it), an EFS file, a
// sparse file and an object id; and the controls: a plain file, a
// compressed folder and file, a named stream, 42 hard links (an attribute
// list).
bool write_rule_files(const Ntfs3gMount& mount) {
  bool ok = mkdir(mount.path("dir").c_str(), 0755) == 0 &&
            write_text(mount.path("dir/plain"), "plain\n") &&
            symlink("dir/plain", mount.path("symlink").c_str()) == 0 &&
            write_text(mount.path("sparse.bin"), "") &&
            truncate(mount.path("sparse.bin").c_str(), 10 << 20) == 0 &&
            write_text(mount.path("objid"), "id\n") &&
            set_attribute(mount.path("objid"), "system.ntfs_object_id",
                          {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}) &&
            write_text(mount.path("efs"), "");
  Bytes efs_info = le(200, 4);
  efs_info.resize(200, 0);
  ok = ok && set_attribute(mount.path("efs"), "system.ntfs_efsinfo", efs_info);
  ok = ok && mkdir(mount.path("comp").c_str(), 0755) == 0 &&
       set_attribute(mount.path("comp"), "system.ntfs_attrib_be", {0, 0, 0x08, 0x10}) &&
       write_text(mount.path("comp/c.txt"), std::string(20000, 'a')) &&
       write_text(mount.path("stream"), "s\n") &&
       set_attribute(mount.path("stream"), "user.foo", {'b', 'a', 'r'}) &&
       write_text(mount.path("link0"), "l\n");
  for (int link = 1; ok && link <= 41; ++link) {
    ok =
        ::link(mount.path("link0").c_str(), mount.path("link" + std::to_string(link)).c_str()) == 0;
  }
  return ok;
}

// The findings of a tab-separated report, group, kind and path (and the
// detail of reparse points and hard links: the tag, the count of names); a
// hard link's path is whichever name its record keeps first.
std::vector<std::string> findings_of(const std::string& report, const std::string& group) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(report)) {
    if (line.rfind(group + "\t", 0) != 0) continue;
    std::vector<std::string> fields;
    std::istringstream stream(line);
    for (std::string field; std::getline(stream, field, '\t');) fields.push_back(field);
    if (fields.size() != 5) continue;
    std::string path = fields[3];
    if (path.rfind("\\link", 0) == 0) path = "\\link*";
    const bool with_detail = fields[1] == "reparse-point" || fields[1] == "hard-links";
    found.push_back(fields[1] + " " + path + (with_detail ? " " + fields[4] : ""));
  }
  return found;
}

std::string record_of(const std::string& report, const std::string& kind) {
  for (const std::string& line : lines_of(report)) {
    const std::size_t at = line.find("\t" + kind + "\t");
    if (at != std::string::npos) {
      const std::size_t start = at + kind.size() + 2;
      return line.substr(start, line.find('\t', start) - start);
    }
  }
  return "";
}

TEST(SurveyNtfs3g, OneRowPerRuleOnTheCopiesMarked30And12) {
  if (!can_mount()) GTEST_SKIP() << "ntfs-3g, its tools or /dev/fuse are not at hand";
  TestDrive drive = make_test_drive("survey-ntfs3g");
  ASSERT_TRUE(fx::make_mkntfs_volume(drive.image, 4096, 16 << 20));
  {
    Ntfs3gMount mount(drive.image, drive.directory + "/mnt", "efs_raw,special_files=wsl");
    ASSERT_TRUE(mount.mounted());
    ASSERT_TRUE(write_rule_files(mount));
    ASSERT_TRUE(mount.finish());
  }
  ASSERT_TRUE(fx::convert_to_nt4_layout(drive.image));
  const std::vector<std::string> cannot_use = {"reparse-point \\symlink 0xA000001D",
                                               "encrypted \\efs", "sparse \\sparse.bin",
                                               "object-id \\objid"};
  const std::vector<std::string> can_use = {"compressed \\comp", "compressed \\comp\\c.txt",
                                            "named-stream \\stream", "hard-links \\link* 0x2A",
                                            "attribute-list \\link*"};
  const std::string before = read_file(drive.image);
  const ToolResult as_30 = survey_on(drive, {"-t", "x:"});
  EXPECT_EQ(as_30.exit_code, 3);
  EXPECT_NE(as_30.output.find("version\t3.0\n"), std::string::npos);
  EXPECT_EQ(findings_of(as_30.output, "cannot-use"), cannot_use) << as_30.output;
  EXPECT_EQ(findings_of(as_30.output, "can-use"), can_use);
  EXPECT_NE(as_30.output.find("\ncomplete\tyes\n"), std::string::npos);
  EXPECT_EQ(read_file(drive.image), before);

  // TSK reads the same attributes in the same records; the plain file has
  // none of them.
  const std::optional<ProgramResult> found_plain =
      run_program({"ifind", "-n", "dir/plain", drive.image}, ChildStream::DISCARD);
  if (!found_plain) GTEST_SKIP() << "ifind (sleuthkit) is not installed";
  const std::string plain_number = found_plain->output.substr(0, found_plain->output.find('\n'));
  const std::optional<ProgramResult> plain =
      run_program({"istat", drive.image, plain_number}, ChildStream::DISCARD);
  ASSERT_TRUE(plain && plain->exit_code == 0) << plain_number;
  struct Oracle {
    const char* kind;
    const char* istat_text;
  };
  for (const Oracle& oracle :
       {Oracle{"reparse-point", "$REPARSE_POINT"}, Oracle{"encrypted", "$LOGGED_UTILITY_STREAM"},
        Oracle{"sparse", "Sparse"}, Oracle{"object-id", "$OBJECT_ID"},
        Oracle{"compressed", "Compressed"}, Oracle{"named-stream", "Name: foo"},
        Oracle{"attribute-list", "$ATTRIBUTE_LIST"}}) {
    const std::string number = record_of(as_30.output, oracle.kind);
    const std::optional<ProgramResult> istat =
        run_program({"istat", drive.image, number}, ChildStream::DISCARD);
    if (!istat) GTEST_SKIP() << "istat (sleuthkit) is not installed";
    EXPECT_NE(istat->output.find(oracle.istat_text), std::string::npos)
        << oracle.kind << " in record " << number << ":\n"
        << istat->output;
    EXPECT_EQ(plain->output.find(oracle.istat_text), std::string::npos) << plain->output;
  }

  const ToolResult marking = run_on(drive, {"-NTFS4", "-y", "x:"});
  ASSERT_EQ(marking.exit_code, 0) << marking.output;
  const ToolResult as_12 = survey_on(drive, {"-t", "x:"});
  EXPECT_EQ(as_12.exit_code, 3);
  EXPECT_NE(as_12.output.find("version\t1.2\nvolume-flags\t0x0000\n"), std::string::npos);
  EXPECT_EQ(findings_of(as_12.output, "cannot-use"), cannot_use);
  EXPECT_EQ(findings_of(as_12.output, "can-use"), can_use);
  remove_when_passed(drive);
}

// Fill the volume with files of 64 KiB, free every other one, then make
// small files until the MFT has grown into the gaps: each small file has a
// named stream, so the report names every one of them.
TEST(SurveyNtfs3g, FragmentedMftEveryRecordReached) {
  if (!can_mount()) GTEST_SKIP() << "ntfs-3g, its tools or /dev/fuse are not at hand";
  TestDrive drive = make_test_drive("survey-fragmented");
  ASSERT_TRUE(fx::make_mkntfs_volume(drive.image, 4096, 16 << 20));
  constexpr int SMALL_FILES = 3000;
  {
    Ntfs3gMount mount(drive.image, drive.directory + "/mnt", "");
    ASSERT_TRUE(mount.mounted());
    // Zeros, so the MFT's slots that grow over them read as never formatted.
    const std::string block(65536, '\0');
    int big = 0;
    while (big < 1000 && write_text(mount.path("big" + std::to_string(big)), block)) ++big;
    for (int index = 0; index <= big; index += 2)
      unlink(mount.path("big" + std::to_string(index)).c_str());
    ASSERT_EQ(mkdir(mount.path("s").c_str(), 0755), 0);
    for (int index = 0; index < SMALL_FILES; ++index) {
      const std::string path = mount.path("s/n" + std::to_string(index));
      ASSERT_TRUE(write_text(path, "x"));
      ASSERT_TRUE(set_attribute(path, "user.s", {'s'}));
    }
    ASSERT_TRUE(mount.finish());
  }
  ASSERT_TRUE(fx::convert_to_nt4_layout(drive.image));
  const ToolResult tab = survey_on(drive, {"-t", "x:"});
  EXPECT_EQ(tab.exit_code, 0);
  std::vector<std::string> streams;
  std::uint64_t records = 0;
  std::uint64_t extents = 0;
  std::uint64_t reads = 0;
  for (const std::string& line : lines_of(tab.output)) {
    std::sscanf(line.c_str(), "records\t%" SCNu64, &records);
    std::sscanf(line.c_str(), "extents\t%" SCNu64, &extents);
    std::sscanf(line.c_str(), "reads\t%" SCNu64, &reads);
    if (line.rfind("can-use\tnamed-stream\t", 0) == 0) {
      streams.push_back(line.substr(line.find("\\s\\")));
    }
  }
  std::vector<std::string> expected;
  expected.reserve(SMALL_FILES);
  for (int index = 0; index < SMALL_FILES; ++index) {
    expected.push_back("\\s\\n" + std::to_string(index) + "\t0x0");
  }
  std::sort(streams.begin(), streams.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(streams, expected);
  EXPECT_GT(extents, 4u) << tab.output.substr(0, 200);
  // The boot sector and record 0, then fewer requests than extents: the
  // reads span the gaps between them.
  EXPECT_LT(reads - 2, extents);
  EXPECT_LE(reads, records * 1024 / (1 << 20) + extents + 10);
  EXPECT_NE(tab.output.find("\ncomplete\tyes\n"), std::string::npos);
  remove_when_passed(drive);
}

}  // namespace
