// make_partition_table <image>: writes the partition table that standard
// input describes, in sfdisk's script syntax, into the disk image.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "partition_table_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_partition_table <image> < script\n");
    return 2;
  }
  const std::string text((std::istreambuf_iterator<char>(std::cin)),
                         std::istreambuf_iterator<char>());
  keldravon::fixtures::TableScript script;
  std::string error;
  if (!keldravon::fixtures::parse_table_script(text, script, error) ||
      !keldravon::fixtures::write_partition_table(argv[1], script, error)) {
    std::fprintf(stderr, "make_partition_table: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
