// Options and operands in any order; after "--" only operands. An operand
// "X:" is a drive letter; an image of that name is given as "./X:".
#include "command_line.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "run_control.h"

namespace {

constexpr const char* VERSION = "1.0.0";

void print_usage() {
  std::fputs(
      "usage: keldravon-map [--prefix DIR] [-f FORMAT] [-p N] IMAGE X:\n"
      "       keldravon-map [--prefix DIR] -u [--force] X: [Y: ...]\n"
      "       keldravon-map [--prefix DIR] -u -a [--force]\n"
      "       keldravon-map [-f FORMAT] [-U] -l IMAGE\n"
      "       keldravon-map [--prefix DIR] [-s] [--json]\n"
      "       keldravon-map --version\n"
      "\n"
      "  IMAGE X:      map the first NTFS partition of IMAGE as drive X:\n"
      "                (all of IMAGE when it holds one NTFS volume and no partition table)\n"
      "  -p N          map partition N instead (the numbers that -l shows)\n"
      "  -f FORMAT     the image's format (raw, vmdk, vdi, vpc, vhdx, qcow2) instead of\n"
      "                the one qemu-img probes\n"
      "  -l IMAGE      list the partitions of IMAGE and which of them hold NTFS\n"
      "  -U            with -l: read an image that a VM or another program holds\n"
      "  -u X: ...     unmap the drives; the image holds every write when this returns\n"
      "  -u -a         unmap every drive of the prefix\n"
      "  --force       with -u: unmap even while a program still has the drive open\n"
      "  -s            list the mapped drives of the prefix (also without arguments)\n"
      "  --json        with -s: the list as JSON\n"
      "  --prefix DIR  the Wine prefix of the drive map (default ${WINEPREFIX:-$HOME/.wine})\n"
      "  --version     the version of keldravon-map\n"
      "  -h, --help    this text\n",
      stdout);
}

// The cast matters: isalpha is undefined for a negative char, which a byte of a UTF-8 file name
// can be. "./X:" has four characters and so stays an image.
bool is_drive(const std::string& operand) {
  return operand.size() == 2 && std::isalpha(static_cast<unsigned char>(operand[0])) != 0 &&
         operand[1] == ':';
}

// An operand that is written as a drive letter but is none ("QQ:").
bool looks_like_drive(const std::string& operand) {
  // Asked after is_drive has said no. "QQ:" and "1:" are caught here, while "disks/QQ:" has a
  // slash and passes as an image path.
  return operand.size() > 1 && operand.back() == ':' && operand.find('/') == std::string::npos;
}

// The comparison is exact, so "RAW" is not taken for "raw".
bool is_format(const std::string& format) {
  for (const char* known : {"raw", "vmdk", "vdi", "vpc", "vhdx", "qcow2"}) {
    if (format == known) return true;
  }
  return false;
}

// The same option twice is accepted; two different ones end the run. UNMAP_ALL never reaches this
// check, as it is set after all arguments are read.
void set_mode(MapContext& context, MapMode mode) {
  if (context.mode != MapMode::NONE && context.mode != mode) {
    usage_error("-l, -u and -s exclude each other");
  }
  context.mode = mode;
}

}  // namespace

// Works in two steps: the loop only collects options and operands, then the checks below judge
// them together, which is what lets them come in any order. usage_error must not return, since the
// code after each call relies on the condition it ruled out.
void read_command_line(MapContext& context, int argc, char** argv) {
  bool options = true;
  bool all = false;
  bool format_given = false;
  bool partition_given = false;
  std::string partition_text;
  std::vector<std::string> images;
  // The first bad drive is kept and reported after the loop, so "QQ: --help" still prints the
  // help.
  std::string bad_drive;
  int operands = 0;
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    // A lone "-" is too short to be an option and counts as an operand, as does everything after
    // "--".
    if (options && argument.size() > 1 && argument[0] == '-') {
      if (argument == "-h" || argument == "--help") {
        print_usage();
        std::exit(0);
      }
      if (argument == "--version") {
        std::printf("keldravon-map %s\n", VERSION);
        std::exit(0);
      }
      if (argument == "--") {
        options = false;
      } else if (argument == "-l") {
        set_mode(context, MapMode::LIST);
      } else if (argument == "-u") {
        set_mode(context, MapMode::UNMAP);
      } else if (argument == "-s") {
        set_mode(context, MapMode::SHOW);
      } else if (argument == "-a" || argument == "--all") {
        // Only noted here, because -u may follow; the checks at the end refuse -a without it.
        all = true;
      } else if (argument == "-U") {
        context.share = true;
      } else if (argument == "--json") {
        context.json = true;
      } else if (argument == "--force") {
        context.force = true;
      } else if (argument == "-p" || argument == "-f") {
        // The next argument is taken as the value whatever it looks like: "-f --force" makes
        // "--force" the format, which is refused later. When the option is repeated, the last
        // value holds.
        if (index + 1 >= argc) {
          usage_error(argument == "-p" ? "-p needs a partition number" : "-f needs a format");
        }
        (argument == "-p" ? partition_text : context.forced_format) = argv[++index];
        (argument == "-p" ? partition_given : format_given) = true;
      } else if (argument.rfind("-p", 0) == 0) {
        // The attached form: "-p2" gives "2", and "-p=2" gives "=2", which the digit check
        // refuses. "--prefix" does not come here, since its second character is a dash.
        partition_text = argument.substr(2);
        partition_given = true;
      } else if (argument.rfind("-f", 0) == 0 && argument.rfind("--", 0) != 0) {
        // "-fraw" gives "raw". "-force" gives "orce", and with -u that ends in the message that
        // points to --force.
        context.forced_format = argument.substr(2);
        format_given = true;
      } else if (argument == "--prefix") {
        if (index + 1 >= argc) usage_error("--prefix needs a folder");
        context.prefix_option = argv[++index];
        if (context.prefix_option.empty()) usage_error("--prefix needs a folder");
      } else if (argument.rfind("--prefix=", 0) == 0) {
        context.prefix_option = argument.substr(9);
        // As the shell would read it: "~/nt4" is in the home folder.
        const char* home = std::getenv("HOME");
        // Only the user's own home is expanded; "~name/nt4" stays as it is written.
        if (context.prefix_option == "~" || context.prefix_option.rfind("~/", 0) == 0) {
          context.prefix_option =
              std::string(home != nullptr ? home : "") + context.prefix_option.substr(1);
        }
        // Empty for "--prefix=" and also for "--prefix=~" when HOME is unset, so the test has to
        // follow the expansion.
        if (context.prefix_option.empty()) usage_error("--prefix needs a folder");
      } else {
        usage_error("unknown option " + shown(argument));
      }
      continue;
    }
    ++operands;
    if (is_drive(argument)) {
      // "x:" and "X:" both become 'X'. A letter given twice is stored twice.
      context.letters.push_back(
          static_cast<char>(std::toupper(static_cast<unsigned char>(argument[0]))));
    } else if (looks_like_drive(argument)) {
      if (bad_drive.empty()) bad_drive = argument;
    } else {
      images.push_back(argument);
    }
  }
  if (!bad_drive.empty()) usage_error(shown(bad_drive) + " is no drive letter");
  if (partition_given) {
    // At most five digits without a leading zero, so 1 to 99999, which atoi can hold. "0", "007",
    // "100000" and an empty value are refused; 0 must be, as choose_partition reads it as no -p.
    const bool digits = !partition_text.empty() && partition_text[0] != '0' &&
                        partition_text.size() < 6 &&
                        partition_text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) {
      usage_error("-p needs a partition number from 1, not '" + shown(partition_text) + "'");
    }
    context.partition = std::atoi(partition_text.c_str());
  }
  // Before the format is judged: '-u -f X:' is a forced unmap as users of
  // other tools write it, and -f's value is then the letter.
  if (format_given && context.mode == MapMode::UNMAP) {
    usage_error("-f FORMAT does not go with -u (--force forces an unmap)");
  }
  // format_given is tested rather than the text, so that an empty -f value is refused instead of
  // passing for no -f.
  if (format_given && !is_format(context.forced_format)) {
    usage_error("-f takes raw, vmdk, vdi, vpc, vhdx or qcow2, not '" +
                shown(context.forced_format) + "'");
  }
  if (images.size() > 1) {
    usage_error("one image only (" + shown(images[0]) + ", " + shown(images[1]) + ")");
  }
  if (!images.empty()) context.image = images[0];
  // "--json" alone thus shows the list, while "-p 2" alone also becomes SHOW and is refused below.
  // This must precede the switch, which expects a settled mode.
  if (context.mode == MapMode::NONE) context.mode = operands == 0 ? MapMode::SHOW : MapMode::MAP;
  switch (context.mode) {
    case MapMode::LIST:
      if (images.size() != 1 || !context.letters.empty()) usage_error("-l takes one image");
      if (partition_given) usage_error("-p does not go with -l");
      break;
    case MapMode::UNMAP:
      // Letters or -a, but not both and not neither: "-u" alone and "-u -a X:" are refused.
      if (!images.empty() || (context.letters.empty() && !all) ||
          (all && !context.letters.empty())) {
        usage_error("-u takes drive letters (X:), or -a for every one");
      }
      if (partition_given) usage_error("-p does not go with -u");
      // The checks of --force and -a after the switch look for this mode, so they cannot move
      // above it.
      if (all) context.mode = MapMode::UNMAP_ALL;
      break;
    case MapMode::SHOW:
      if (operands != 0) usage_error("-s takes no image or drive");
      if (partition_given || format_given) usage_error("-s takes no other option");
      break;
    case MapMode::MAP:
    case MapMode::UNMAP_ALL:
    case MapMode::NONE:
      // Of these three modes MAP is the one to arrive: the options set LIST, UNMAP or SHOW, and
      // NONE was replaced above. The other two are named so that the switch covers them.
      if (images.size() != 1 || context.letters.size() != 1) {
        usage_error("give an image and a drive letter (X:)");
      }
      break;
  }
  if (context.force && context.mode != MapMode::UNMAP && context.mode != MapMode::UNMAP_ALL) {
    usage_error("--force goes with -u only");
  }
  if (all && context.mode != MapMode::UNMAP_ALL) usage_error("-a goes with -u only");
  if (context.share && context.mode != MapMode::LIST) usage_error("-U goes with -l only");
  if (context.json && context.mode != MapMode::SHOW) usage_error("--json goes with -s only");
}
