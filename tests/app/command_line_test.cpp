// The command line: which arguments are accepted and the settings they give,
// and the usage screen for everything else.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "run_state.h"
#include "tool_run.h"
#include "tool_texts.h"

namespace {

// A copy of the run_state fields the cases check. The strings are owned here, so the values
// outlast the arguments they came from. The defaults are what an option not given must leave
// behind, as each case is compared in full.
struct Settings {
  std::string drive;
  int target_version = 0;
  int write_requested = 0;
  int skip_confirmation = 0;
  // Unset means the option was not given; an empty string means it was given without a file name,
  // as with -b alone.
  std::optional<std::string> backup_path;
  std::optional<std::string> restore_path;
  // Nothing selected is -1 rather than 0, since 0 is a value -cx can give.
  std::int32_t selected_cluster = -1;
  std::int32_t selected_record_sector = -1;
  std::int32_t selected_attribute_type = -1;
  ShowFlags show_flags = 0;
};

struct AcceptedCase {
  std::vector<std::string> arguments;
  Settings expected;
};

// Runs parse_command_line in this process and copies out what it left in run_state. It suits only
// lines that are accepted: a refused one ends with the usage screen, which the second test checks
// through run_on.
Settings parse(std::vector<std::string> arguments) {
  // run_state is global, so without this the options of one case could show up in the next.
  run_state = RunState{};
  arguments.insert(arguments.begin(), "keldravon");
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  // The pointers lead into the strings, so the program name has to be inserted first: a later
  // insertion could move them.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  // Closes argv as main receives it. The null is not in argc: for the one argument c:, argc is 2
  // and argv holds 3 pointers.
  argv.push_back(nullptr);
  parse_command_line(static_cast<int>(arguments.size()), argv.data());
  Settings settings;
  settings.drive = run_state.drive_argument;
  settings.target_version = run_state.target_version;
  settings.write_requested = run_state.write_requested;
  settings.skip_confirmation = run_state.skip_confirmation;
  if (run_state.backup_path) settings.backup_path = run_state.backup_path;
  if (run_state.restore_path) settings.restore_path = run_state.restore_path;
  settings.selected_cluster = run_state.selected_cluster;
  settings.selected_record_sector = run_state.selected_record_sector;
  settings.selected_attribute_type = run_state.selected_attribute_type;
  settings.show_flags = run_state.show_flags;
  return settings;
}

Settings drive(const std::string& letter) {
  Settings settings;
  settings.drive = letter;
  return settings;
}

// Changes its own copy and returns it, so that a table entry can state the drive and the differing
// settings in one expression.
template <typename Change>
Settings with(Settings settings, Change change) {
  change(settings);
  return settings;
}

// Brackets show where arguments begin and end: -NTFS 4 as one argument reads [-NTFS 4], an empty
// one [], and an empty list gives no text.
std::string describe(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) text += "[" + argument + "]";
  return text;
}

// Each case checks all settings, so an option that also touches another one fails. Repeats combine
// in two ways: a later drive, version or backup name replaces the earlier, while -v, -c, -f and -a
// add their flag to those present. A bare number replaces the flags, so -v -1 leaves 0x1 and -1 -v
// leaves 0x101.
TEST(CommandLine, AcceptedArgumentsGiveTheirSettings) {
  // After -c a number is decimal, after -a hex, and a bare one is octal, so -777 is 0x1FF. Reading
  // stops at the first character that is no digit of its base: -c 12x gives 12, -18 gives 1, -cx
  // gives 0. Values too large are held at the limit, so -77777777777 becomes 0x7FFFFFFF. The dump
  // flags are reached the same way: octal 2000000000 is bit 28 and 4000000000 is bit 29.
  const std::vector<AcceptedCase> cases = {
      {{"c:"}, drive("c:")},
      {{"C:"}, drive("C:")},
      {{"c:", "d:"}, drive("d:")},
      {{"c:", "-v"}, with(drive("c:"), [](Settings& s) { s.show_flags = SHOW_DRIVE_INFO; })},
      {{"-verbose", "c:"}, with(drive("c:"), [](Settings& s) { s.show_flags = SHOW_DRIVE_INFO; })},
      {{"-V", "c:"}, with(drive("c:"), [](Settings& s) { s.show_flags = SHOW_DRIVE_INFO; })},
      {{"-NTFS4", "c:"},
       with(drive("c:"),
            [](Settings& s) {
              s.target_version = 4;
              s.write_requested = 1;
            })},
      {{"-NTFS 4", "c:"},
       with(drive("c:"),
            [](Settings& s) {
              // One argument with a space inside; the space before the digit is skipped.
              s.target_version = 4;
              s.write_requested = 1;
            })},
      {{"-NTFS 5", "c:"},
       with(drive("c:"),
            [](Settings& s) {
              s.target_version = 5;
              s.write_requested = 1;
            })},
      {{"-NTFS4", "-NTFS5", "c:"},
       with(drive("c:"),
            [](Settings& s) {
              s.target_version = 5;
              s.write_requested = 1;
            })},
      {{"-y", "c:"}, with(drive("c:"), [](Settings& s) { s.skip_confirmation = 1; })},
      {{"-yes", "c:"}, with(drive("c:"), [](Settings& s) { s.skip_confirmation = 1; })},
      {{"-Y", "c:"}, with(drive("c:"), [](Settings& s) { s.skip_confirmation = 1; })},
      {{"-bsave.bin", "c:"}, with(drive("c:"), [](Settings& s) { s.backup_path = "save.bin"; })},
      {{"-B", "c:"}, with(drive("c:"), [](Settings& s) { s.backup_path = ""; })},
      {{"-b", "c:"}, with(drive("c:"), [](Settings& s) { s.backup_path = ""; })},
      {{"-ba", "-bb", "c:"}, with(drive("c:"), [](Settings& s) { s.backup_path = "b"; })},
      {{"-r", "c:"},
       with(drive("c:"),
            [](Settings& s) {
              // Restoring writes to the drive, so unlike -b it sets write_requested as well.
              s.restore_path = "";
              s.write_requested = 1;
            })},
      {{"-Rold.bin", "c:"},
       with(drive("c:"),
            [](Settings& s) {
              s.restore_path = "old.bin";
              s.write_requested = 1;
            })},
      {{"-c", "c:"}, with(drive("c:"), [](Settings& s) { s.show_flags = SHOW_CLUSTERS; })},
      {{"-C", "c:"}, with(drive("c:"), [](Settings& s) { s.show_flags = SHOW_CLUSTERS; })},
      {{"-c5", "c:"}, with(drive("c:"), [](Settings& s) { s.selected_cluster = 5; })},
      {{"-cx", "c:"}, with(drive("c:"), [](Settings& s) { s.selected_cluster = 0; })},
      {{"-c-1", "c:"}, with(drive("c:"), [](Settings& s) { s.selected_cluster = -1; })},
      {{"-c 12x", "c:"}, with(drive("c:"), [](Settings& s) { s.selected_cluster = 12; })},
      {{"-c99999999999", "c:"},
       with(drive("c:"), [](Settings& s) { s.selected_cluster = 2147483647; })},
      // Held at the lower limit: negative, so no cluster is selected.
      {{"-c-20000000000", "c:"},
       with(drive("c:"), [](Settings& s) { s.selected_cluster = INT32_MIN; })},
      {{"-f", "c:"}, with(drive("c:"), [](Settings& s) { s.show_flags = SHOW_RECORDS; })},
      {{"-f12", "c:"}, with(drive("c:"), [](Settings& s) { s.selected_record_sector = 12; })},
      {{"-a", "c:"}, with(drive("c:"), [](Settings& s) { s.show_flags = SHOW_ATTRIBUTES; })},
      {{"-a80", "c:"}, with(drive("c:"), [](Settings& s) { s.selected_attribute_type = 0x80; })},
      {{"-a0x80", "c:"}, with(drive("c:"), [](Settings& s) { s.selected_attribute_type = 0x80; })},
      {{"-Azz", "c:"}, with(drive("c:"), [](Settings& s) { s.selected_attribute_type = 0; })},
      {{"-a1FFFFFFFF", "c:"},
       with(drive("c:"), [](Settings& s) { s.selected_attribute_type = 0x7FFFFFFF; })},
      {{"-777", "c:"}, with(drive("c:"), [](Settings& s) { s.show_flags = 0x1FF; })},
      {{"-0", "c:"}, drive("c:")},
      {{"-9", "c:"}, drive("c:")},
      {{"-8", "c:"}, drive("c:")},
      {{"-18", "c:"}, with(drive("c:"), [](Settings& s) { s.show_flags = 1; })},
      {{"-v", "-0", "c:"}, drive("c:")},
      {{"-0", "-v", "c:"}, with(drive("c:"), [](Settings& s) { s.show_flags = SHOW_DRIVE_INFO; })},
      {{"-v", "-1", "c:"}, with(drive("c:"), [](Settings& s) { s.show_flags = 0x1; })},
      {{"-1", "-v", "c:"}, with(drive("c:"), [](Settings& s) { s.show_flags = 0x101; })},
      {{"-2000000000", "c:"},
       with(drive("c:"), [](Settings& s) { s.show_flags = DUMP_SKIP_EQUAL_LINES; })},
      {{"-4000000000", "c:"}, with(drive("c:"), [](Settings& s) { s.show_flags = DUMP_DOTS; })},
      {{"-6000000777", "c:"},
       with(drive("c:"),
            [](Settings& s) { s.show_flags = DUMP_SKIP_EQUAL_LINES | DUMP_DOTS | 0x1FF; })},
      {{"-77777777777", "c:"}, with(drive("c:"), [](Settings& s) { s.show_flags = 0x7FFFFFFF; })},
      {{"-c", "-f", "-a", "-v", "c:"},
       with(drive("c:"), [](Settings& s) { s.show_flags = 0x107; })},
      {{"-c3", "-c", "c:"},
       with(drive("c:"),
            [](Settings& s) {
              // With a number, -c selects a cluster and sets no flag; alone, it sets the flag and
              // leaves the earlier 3 in place.
              s.selected_cluster = 3;
              s.show_flags = SHOW_CLUSTERS;
            })},
  };
  for (const AcceptedCase& accepted : cases) {
    // All cases share the checks below, so a failure needs the arguments beside it to be traced to
    // its case.
    SCOPED_TRACE(describe(accepted.arguments));
    const Settings got = parse(accepted.arguments);
    const Settings& want = accepted.expected;
    EXPECT_EQ(got.drive, want.drive);
    EXPECT_EQ(got.target_version, want.target_version);
    EXPECT_EQ(got.write_requested, want.write_requested);
    EXPECT_EQ(got.skip_confirmation, want.skip_confirmation);
    EXPECT_EQ(got.backup_path, want.backup_path);
    EXPECT_EQ(got.restore_path, want.restore_path);
    EXPECT_EQ(got.selected_cluster, want.selected_cluster);
    EXPECT_EQ(got.selected_record_sector, want.selected_record_sector);
    EXPECT_EQ(got.selected_attribute_type, want.selected_attribute_type);
    EXPECT_EQ(got.show_flags, want.show_flags);
  }
}

// Every refused command line (and -h) shows the usage screen, reads one
// character and ends with exit code 1, before the banner and before any
// device is opened; the screen is the same whether standard input is at its
// end, holds an empty line or a line of text. A path where the drive
// belongs also gets one line on standard error on how to give a drive.
TEST(CommandLine, RefusedArgumentsShowTheUsageScreen) {
  // Kept apart because these alone expect a line on standard error. In the last one, -b takes its
  // name only without a space, so save.bin is read as the drive.
  const std::vector<std::vector<std::string>> paths = {
      {"/dev/sdb1"},  {"disk.img"}, {"\\\\.\\Q:"},
      {"-v", "./q:"}, {"c:\\"},     {"-b", "save.bin", "c:"},
  };
  // For these, standard error must stay empty. The case of -NTFS counts, so -ntfs4 is refused
  // although -V and -Y are accepted. A valid drive does not rescue a line: c: -h still ends here,
  // and -v or -NTFS4 alone fails for want of a drive.
  std::vector<std::vector<std::string>> cases = {
      {"-h"},
      {},
      {"-v"},
      {"-NTFS4"},
      {"cd:"},
      {"1:"},
      {"c"},
      {""},
      {"/?"},
      {"-h", "c:"},
      {"-x", "c:"},
      {"-?", "c:"},
      {"-", "c:"},
      {"--", "c:"},
      {"-n", "c:"},
      {"-ntfs4", "c:"},
      {"-Ntfs4", "c:"},
      {"-NTFS4x", "c:"},
      {"-NTFS", "c:"},
      {"-NTFS 6", "c:"},
      {"c:", "-h"},
      {"c:", "-q", "-v"},
  };
  const std::size_t first_path = cases.size();
  cases.insert(cases.end(), paths.begin(), paths.end());
  // A prefix without drives: no run gets as far as opening one.
  const TestDrive drive = make_unmapped_drive("usage");
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const std::vector<std::string>& arguments = cases[index];
    std::string errors;
    if (index >= first_path) {
      // The refused path is the last argument, or the one before it when the line starts with -b:
      // of -b save.bin c:, index 3 - 2 = 1 is save.bin. front needs a non-empty list, which each
      // path case is.
      const std::string& path = arguments[arguments.size() - (arguments.front() == "-b" ? 2 : 1)];
      errors = "keldravon: " + path + (path.ends_with(':') ? " : " : ": ") +
               "a drive is given by its letter, such as Q:; link the device or image as "
               "${WINEPREFIX:-$HOME/.wine}/dosdevices/q::, or map it with keldravon-map\n";
    }
    for (const std::string& input : {std::string(""), std::string("\n"), std::string("yes\n")}) {
      SCOPED_TRACE(describe(arguments) + " with input '" + input + "'");
      const ToolResult result = run_on(drive, arguments, capturing_errors(answering(input)));
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.output, USAGE_SCREEN);
      EXPECT_EQ(result.errors, errors);
    }
  }
}

}  // namespace
