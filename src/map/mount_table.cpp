#include "mount_table.h"

#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

std::string unescape_mount_field(const std::string& field) {
  std::string text;
  for (std::size_t at = 0; at < field.size(); ++at) {
    if (field[at] == '\\' && at + 3 < field.size() + 0 && field[at + 1] >= '0' &&
        field[at + 1] <= '3' && field[at + 2] >= '0' && field[at + 2] <= '7' &&
        field[at + 3] >= '0' && field[at + 3] <= '7') {
      text += static_cast<char>((field[at + 1] - '0') * 64 + (field[at + 2] - '0') * 8 +
                                (field[at + 3] - '0'));
      at += 3;
    } else {
      text += field[at];
    }
  }
  return text;
}

// A line: "id parent major:minor root point options [optional...] - type
// source super-options".
void for_each_mount(const std::function<void(const MountEntry&)>& visit) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    std::string word;
    while (words >> word) fields.push_back(word);
    std::size_t separator = 0;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (fields.size() < 5 || separator + 2 >= fields.size()) continue;
    MountEntry mount;
    unsigned device_major = 0;
    unsigned device_minor = 0;
    if (std::sscanf(fields[2].c_str(), "%u:%u", &device_major, &device_minor) == 2) {
      mount.device = makedev(device_major, device_minor);
    }
    mount.point = unescape_mount_field(fields[4]);
    mount.type = fields[separator + 1];
    mount.source = unescape_mount_field(fields[separator + 2]);
    visit(mount);
  }
}
