#include "command_line.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform.h"
#include "run_state.h"

namespace {

// Holds a parsed number at the nearest limit of the signed 32-bit range, so
// the same command line gives the same settings whatever the width of long.
std::int32_t clamp_to_int32(long long value) {
  constexpr long long highest = std::numeric_limits<std::int32_t>::max();
  constexpr long long lowest = std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value > highest ? highest : value < lowest ? lowest : value);
}

// Leading white space and one sign allowed, reading stops at the first
// character that is not a digit, no digits give 0: atol's reading.
std::int32_t parse_decimal(const char* text) {
  return clamp_to_int32(std::strtoll(text, nullptr, 10));
}

// strtol in base 16: white space, a sign and a 0x prefix allowed.
std::int32_t parse_hexadecimal(const char* text) {
  return clamp_to_int32(std::strtoll(text, nullptr, 16));
}

// The digits in base 8, replacing the whole word; the top bit is never set.
ShowFlags parse_octal_flags(const char* digits) {
  const long long value = std::strtoll(digits, nullptr, 8);
  return static_cast<ShowFlags>(value > 0x7FFFFFFF ? 0x7FFFFFFF : value);
}

bool is_ascii_letter(char character) {
  return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z');
}

bool is_drive_argument(const char* argument) {
  return is_ascii_letter(argument[0]) && argument[1] == ':' && argument[2] == '\0';
}

// -NTFS4 / -NTFS5 and their forms with a blank, compared whole and exactly.
bool parse_version_option(const char* argument) {
  if (std::strcmp(argument, "-NTFS4") == 0 || std::strcmp(argument, "-NTFS 4") == 0) {
    run_state.target_version = 4;
  } else if (std::strcmp(argument, "-NTFS5") == 0 || std::strcmp(argument, "-NTFS 5") == 0) {
    run_state.target_version = 5;
  } else {
    return false;
  }
  run_state.write_requested = 1;
  return true;
}

// -c, -f and -a: alone they add their display bit, with a number they select.
void parse_bit_or_selection(const char* rest, ShowFlags bit, std::int32_t* selection,
                            std::int32_t (*parse)(const char*)) {
  if (*rest == '\0') {
    run_state.show_flags |= bit;
  } else {
    *selection = parse(rest);
  }
}

bool parse_option(const char* argument) {
  const char letter = argument[1];
  const char* rest = argument[1] == '\0' ? argument + 1 : argument + 2;
  switch (letter) {
    case 'N':
      return parse_version_option(argument);
    case 'b':
    case 'B':
      run_state.backup_path = rest;
      return true;
    case 'r':
    case 'R':
      run_state.restore_path = rest;
      run_state.write_requested = 1;
      return true;
    case 'v':
    case 'V':
      run_state.show_flags |= SHOW_DRIVE_INFO;
      return true;
    case 'c':
    case 'C':
      parse_bit_or_selection(rest, SHOW_CLUSTERS, &run_state.selected_cluster, parse_decimal);
      return true;
    case 'f':
    case 'F':
      parse_bit_or_selection(rest, SHOW_RECORDS, &run_state.selected_record_sector, parse_decimal);
      return true;
    case 'a':
    case 'A':
      parse_bit_or_selection(rest, SHOW_ATTRIBUTES, &run_state.selected_attribute_type,
                             parse_hexadecimal);
      return true;
    case 'y':
    case 'Y':
      run_state.skip_confirmation = 1;
      return true;
    default:
      if (letter >= '0' && letter <= '9') {
        run_state.show_flags = parse_octal_flags(argument + 1);
        return true;
      }
      return false;
  }
}

// A path where the drive belongs (a device, an image, a Windows device
// path): the usage screen alone would not say what is wrong with it.
void explain_path_argument(const char* argument) {
  // A DOS switch such as /? is no path.
  const bool dos_switch = argument[0] == '/' && std::strlen(argument) <= 2;
  bool path = false;
  for (const char* at = argument; *at != '\0'; ++at) {
    path = path || std::strchr("/\\.", *at) != nullptr;
  }
  if (dos_switch || !path) return;
  platform_explain_refusal(argument,
                           "a drive is given by its letter, such as Q:; link the device or "
                           "image as ${WINEPREFIX:-$HOME/.wine}/dosdevices/q::, or map it with "
                           "keldravon-map");
}

}  // namespace

void parse_command_line(int argc, char** argv) {
  if (argc <= 1) show_usage();
  for (int index = 1; index < argc; ++index) {
    const char* argument = argv[index];
    if (argument[0] == '-') {
      if (!parse_option(argument)) show_usage();
    } else if (is_drive_argument(argument)) {
      run_state.drive_argument = argument;
    } else {
      explain_path_argument(argument);
      show_usage();
    }
  }
  if (run_state.drive_argument == nullptr) show_usage();
}
