// What qemu-img says of an image and its backing chain: the format, a
// VMDK's create type, and every file QEMU opens for it.
#pragma once

#include <string>
#include <vector>

#include "json.h"

struct ImageFile {
  std::string path;
  bool written = false;    // the image or one of its extents: opened for writing
  std::string descriptor;  // for an extent, the file that names it
};

struct ImageInfo {
  std::string format;
  std::string create_type;
  std::vector<ImageFile> files;  // the image first
};

// Reads the answer of "qemu-img info --backing-chain --output=json" for the
// image at image_path (absolute). False when it is not such an answer.
bool parse_image_info(const std::string& text, const std::string& image_path, ImageInfo& info);
