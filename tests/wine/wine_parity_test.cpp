// The Windows build proved against the native one: the 32-bit keldravon.exe
// runs under Wine on a 32-bit prefix set to Windows NT 4.0 (and for some
// rows to Windows 2000 and XP) whose drive Q: is a test volume, the native
// build runs on the same prefix with a copy of that volume, and the two must
// agree on the exit code, every byte of standard output once the Windows
// line ends ("\r\n") read as "\n", the volume afterwards and the backup file.
// The .exe carries the kernel32 code a Windows machine runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "background_process.h"
#include "loop_devices.h"
#include "synthetic_volume.h"
#include "tool_run.h"
#include "tool_texts.h"

namespace {

namespace fx = keldravon::fixtures;

constexpr std::array<std::uint8_t, 3> NTFS4_MARK = {1, 2, 0};
constexpr std::array<std::uint8_t, 3> NTFS5_MARK = {3, 0, 8};

// Every run names the drive Q:; the file placeholder stands for the backup
// or restore file of the scenario, the same path for both builds.
constexpr char DRIVE_ENTRY[] = "q::";
constexpr std::string_view FILE_PLACEHOLDER = "{file}";

// Quiet Wine: no debug channels, and no offer to install Mono or Gecko,
// which a headless prefix would wait for.
// The prefix is a 32-bit one, as Windows NT 4.0 and 2000 are.
const std::vector<std::string> WINE_ENVIRONMENT = {"WINEDEBUG=-all", "WINEARCH=win32",
                                                   "WINEDLLOVERRIDES=mscoree,mshtml="};
// The same with Wine's trace of its file calls, which shows each open's flags.
const std::vector<std::string> TRACED_WINE_ENVIRONMENT = {
    "WINEDEBUG=-all,trace+file", "WINEARCH=win32", "WINEDLLOVERRIDES=mscoree,mshtml="};

enum class DriveKind {
  SYNTHETIC,  // the scenario's synthetic volume
  GARBAGE,    // bytes that are no file system at all
  SHORT,      // shorter than one sector: the boot sector read falls short
  MISSING,    // no dosdevices entry for the letter
};

struct Scenario {
  const char* name;
  DriveKind drive;
  fx::SyntheticVolume volume;
  std::vector<std::string> arguments;
  std::optional<std::string> input;  // none: standard input at its end
  bool restore_file;                 // the file holds the volume's heads with the other mark
  int exit_code;                     // what both builds end with
  bool volume_changes;
  std::string output;  // the whole expected output where it is short; empty: parity only
  // A shell script that runs the build as "$0" "$@", to send its standard
  // output elsewhere; none: to the test.
  const char* shell = nullptr;
  bool survey = false;  // keldravon-survey and keldravon-survey.exe instead
};

// keldravon-survey.exe lies beside keldravon.exe.
std::string windows_survey_binary() {
  const std::string exe{std::string_view(KELDRAVON_WINDOWS_BINARY)};
  return exe.substr(0, exe.find_last_of('/') + 1) + "keldravon-survey.exe";
}

// Standard output on a full device: the run is no success.
constexpr char STANDARD_OUTPUT_FULL[] = "exec \"$0\" \"$@\" >/dev/full";

fx::SyntheticVolume marked(std::array<std::uint8_t, 3> signature) {
  fx::SyntheticVolume volume;
  volume.volume_signature = signature;
  return volume;
}

// MFT and mirror heads placed past the 4 GiB line, so every seek needs the
// high half of the distance.
fx::SyntheticVolume beyond_4gib(std::uint8_t sectors_per_cluster, std::uint64_t mirror_byte,
                                std::uint64_t mft_byte) {
  fx::SyntheticVolume volume;
  volume.boot.sectors_per_cluster = sectors_per_cluster;
  const std::uint64_t cluster_bytes = std::uint64_t{sectors_per_cluster} * fx::SECTOR_BYTES;
  volume.boot.mft_mirror_cluster = mirror_byte / cluster_bytes;
  volume.boot.mft_cluster = mft_byte / cluster_bytes;
  return volume;
}

fx::SyntheticVolume refused_cluster_size() {
  fx::SyntheticVolume volume;
  volume.boot.sectors_per_cluster = 129;
  return volume;
}

constexpr std::uint64_t GIB = std::uint64_t{1} << 30;

const std::string CONFIRMATION = DISCLAIMER + reminder('q') + QUESTION + "\n\n";

// The system's own text stands in place of this.
constexpr char SYSTEM_TEXT[] = "<system text>";

// Table columns: the volume's kind and its synthetic layout, the arguments,
// standard input, whether a restore file is given, the exit code, whether
// the volume changes, and the whole output where it is short.
constexpr bool RESTORE_FILE = true;
constexpr bool NO_FILE = false;
constexpr bool CHANGES = true;
constexpr bool KEEPS = false;

// clang-format off
std::vector<Scenario> scenarios() {
  const std::string banner = BANNER;
  const std::string detected5 = "\n\n" + marked_as('q', 5);
  const auto none = std::nullopt;
  const auto ntfs4 = marked(NTFS4_MARK);
  const auto ntfs5 = marked(NTFS5_MARK);
  const auto mft_4gib_512 = beyond_4gib(1, 4 * GIB + 4096, 4 * GIB + 20480);
  const auto mft_9gib_4096 = beyond_4gib(8, 9 * GIB + 4096, 9 * GIB + 16384);
  const auto mft_4gib_65536 = beyond_4gib(128, 4 * GIB + 65536, 4 * GIB + 262144);
  return {
      {"usage screen, standard input at its end", DriveKind::SYNTHETIC, ntfs5,
       {}, none, NO_FILE, 1, KEEPS, USAGE_SCREEN},
      {"plain run", DriveKind::SYNTHETIC, ntfs5, {"q:"}, none, NO_FILE, 0, KEEPS, ""},
      {"-v", DriveKind::SYNTHETIC, ntfs5, {"-v", "q:"}, none, NO_FILE, 0, KEEPS, ""},
      {"drive typed in upper case", DriveKind::SYNTHETIC, ntfs5, {"-v", "Q:"}, none, NO_FILE, 0,
       KEEPS, ""},
      {"-f -a", DriveKind::SYNTHETIC, ntfs5, {"-f", "-a", "q:"}, none, NO_FILE, 0, KEEPS, ""},
      {"-777", DriveKind::SYNTHETIC, ntfs5, {"-777", "q:"}, none, NO_FILE, 0, KEEPS, ""},
      {"-c -NTFS4 -y", DriveKind::SYNTHETIC, ntfs5,
       {"-c", "-NTFS4", "-y", "q:"}, none, NO_FILE, 0, CHANGES, ""},
      {"-v -NTFS5 -y", DriveKind::SYNTHETIC, ntfs4,
       {"-v", "-NTFS5", "-y", "q:"}, none, NO_FILE, 0, CHANGES, ""},
      {"question answered n", DriveKind::SYNTHETIC, ntfs5,
       {"-NTFS4", "q:"}, "n\n", NO_FILE, 1, KEEPS,
       banner + exclusive_open_ok('q') + detected5 + CONFIRMATION + ABORT},
      {"question answered y", DriveKind::SYNTHETIC, ntfs5,
       {"-NTFS4", "q:"}, "y\n", NO_FILE, 0, CHANGES,
       banner + exclusive_open_ok('q') + detected5 + CONFIRMATION + changed_to('q', 4)},
      {"already marked", DriveKind::SYNTHETIC, ntfs5,
       {"-NTFS5", "-y", "q:"}, none, NO_FILE, 0, KEEPS,
       banner + exclusive_open_ok('q') + "\n\n" + already_marked('q', 5)},
      {"backup", DriveKind::SYNTHETIC, ntfs5,
       {"-b{file}", "q:"}, none, NO_FILE, 0, KEEPS,
       banner + read_only_open_ok('q') + detected5 + written_to("{file}")},
      {"backup with -c", DriveKind::SYNTHETIC, ntfs5,
       {"-c", "-b{file}", "q:"}, none, NO_FILE, 0, KEEPS, ""},
      {"backup file cannot be opened", DriveKind::SYNTHETIC, ntfs5,
       {"-b", "q:"}, none, NO_FILE, 4, KEEPS,
       banner + read_only_open_ok('q') + detected5 + cannot_open_file("")},
      {"restore", DriveKind::SYNTHETIC, ntfs4,
       {"-r{file}", "-y", "-c", "q:"}, none, RESTORE_FILE, 0, CHANGES, ""},
      {"selected cluster, listing", DriveKind::SYNTHETIC, ntfs5,
       {"-c4", "-f", "-a", "q:"}, none, NO_FILE, 0, KEEPS, ""},
      {"selected cluster, backup", DriveKind::SYNTHETIC, ntfs5,
       {"-c5", "-b{file}", "q:"}, none, NO_FILE, 0, KEEPS, ""},
      {"selected cluster, marking", DriveKind::SYNTHETIC, ntfs5,
       {"-c4", "-v", "-NTFS4", "-y", "q:"}, none, NO_FILE, 0, CHANGES, ""},
      {"not NTFS", DriveKind::GARBAGE, {}, {"-v", "q:"}, none, NO_FILE, 4, KEEPS, ""},
      {"refused cluster size", DriveKind::SYNTHETIC, refused_cluster_size(),
       {"q:"}, none, NO_FILE, 4, KEEPS,
       banner + read_only_open_ok('q') + "\n" + cluster_size_refused(66048)},
      {"boot sector read falls short", DriveKind::SHORT, {}, {"q:"}, none, NO_FILE, 4, KEEPS,
       banner + read_only_open_ok('q') + system_error("cannot read bootsector", SYSTEM_TEXT)},
      {"keldravon-survey -t", DriveKind::SYNTHETIC, ntfs5, {"-t", "q:"}, none, NO_FILE, 0, KEEPS,
       "", nullptr, true},
      {"keldravon-survey", DriveKind::SYNTHETIC, ntfs5, {"q:"}, none, NO_FILE, 0, KEEPS, "",
       nullptr, true},
      {"keldravon-survey, missing drive", DriveKind::MISSING, {}, {"q:"}, none, NO_FILE, 4, KEEPS,
       "keldravon-survey: cannot open drive q: for reading.\n", nullptr, true},
      {"missing drive", DriveKind::MISSING, {}, {"q:"}, none, NO_FILE, 4, KEEPS,
       banner + read_only_open_failed('q') + cannot_open_device('q')},
      {"missing drive, writing run", DriveKind::MISSING, {},
       {"-NTFS4", "-y", "q:"}, none, NO_FILE, 4, KEEPS, ""},
      {"MFT beyond 4 GiB, 512-byte clusters", DriveKind::SYNTHETIC, mft_4gib_512,
       {"-v", "-c", "-NTFS4", "-y", "q:"}, none, NO_FILE, 0, CHANGES, ""},
      {"MFT beyond 4 GiB, 4,096-byte clusters", DriveKind::SYNTHETIC, mft_9gib_4096,
       {"-v", "-c", "-NTFS4", "-y", "q:"}, none, NO_FILE, 0, CHANGES, ""},
      {"MFT beyond 4 GiB, 65,536-byte clusters", DriveKind::SYNTHETIC, mft_4gib_65536,
       {"-v", "-c", "-NTFS4", "-y", "q:"}, none, NO_FILE, 0, CHANGES, ""},
      {"MFT beyond 4 GiB, backup", DriveKind::SYNTHETIC, mft_9gib_4096,
       {"-c", "-b{file}", "q:"}, none, NO_FILE, 0, KEEPS, ""},
      {"MFT beyond 4 GiB, restore", DriveKind::SYNTHETIC, mft_4gib_512,
       {"-c", "-r{file}", "-y", "q:"}, none, RESTORE_FILE, 0, CHANGES, ""},
      // The MFT head is clusters 4 to 7, the mirror's cluster 2; the file
      // is a whole backup carrying the other mark in cluster 4.
      {"selected cluster outside the heads, restore", DriveKind::SYNTHETIC, ntfs4,
       {"-c100", "-r{file}", "-y", "q:"}, none, RESTORE_FILE, 4, KEEPS,
       banner + exclusive_open_ok('q') + "\n\n" + marked_as('q', 4) +
           cluster_outside_heads(100, 'q')},
      {"selected cluster, restore from a whole backup", DriveKind::SYNTHETIC, ntfs4,
       {"-c4", "-r{file}", "-y", "q:"}, none, RESTORE_FILE, 0, CHANGES, ""},
      {"selected cluster, its own image from a whole backup", DriveKind::SYNTHETIC, ntfs4,
       {"-c5", "-r{file}", "-y", "q:"}, none, RESTORE_FILE, 0, KEEPS, ""},
      {"listing to a full device", DriveKind::SYNTHETIC, ntfs5,
       {"-f", "-a", "q:"}, none, NO_FILE, 4, KEEPS, "", STANDARD_OUTPUT_FULL},
      {"marking with its output to a full device", DriveKind::SYNTHETIC, ntfs5,
       {"-NTFS4", "-y", "q:"}, none, NO_FILE, 4, CHANGES, "", STANDARD_OUTPUT_FULL},
  };
}
// clang-format on

std::string with_file(std::string text, const std::string& file) {
  for (std::size_t at = text.find(FILE_PLACEHOLDER); at != std::string::npos;
       at = text.find(FILE_PLACEHOLDER, at + file.size())) {
    text.replace(at, FILE_PLACEHOLDER.size(), file);
  }
  return text;
}

// The line after "Windows reports the following message:" carries the
// system's own text (Wine's and the C library's wording differ); the blank
// the tool puts before it stays. The texts found go to texts.
std::string mask_system_text(std::string output, std::vector<std::string>* texts = nullptr) {
  constexpr std::string_view lead = "Windows reports the following message:\n";
  for (std::size_t at = output.find(lead); at != std::string::npos; at = output.find(lead, at)) {
    std::size_t start = at + lead.size();
    if (start < output.size() && output[start] == ' ') ++start;
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    if (texts != nullptr) texts->push_back(output.substr(start, end - start));
    output.replace(start, end - start, SYSTEM_TEXT);
    at = start;
  }
  return output;
}

// Windows output with its line ends as the other builds write them.
std::string with_line_feeds(std::string output) {
  for (std::size_t at = output.find("\r\n"); at != std::string::npos;
       at = output.find("\r\n", at + 1)) {
    output.erase(at, 1);
  }
  return output;
}

// Line feeds without the carriage return that the C runtime's text mode
// puts before each.
std::size_t bare_line_feeds(const std::string& output) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < output.size(); ++at) {
    if (output[at] == '\n' && (at == 0 || output[at - 1] != '\r')) ++count;
  }
  return count;
}

// Runs a Wine helper (wineserver, wineboot) with no input, its output into
// the log, on the given prefix; gives its exit code, or -1.
int run_wine_helper(const std::vector<std::string>& command, const std::string& prefix,
                    const std::string& log) {
  // Output to a file: a server that outlives the helper keeps a pipe open.
  BackgroundProcess helper =
      start_background({command, prefix, WINE_ENVIRONMENT, ChildStream::DISCARD, ChildStream::LOG,
                        ChildStream::WITH_OUTPUT, log});
  return finish_background(helper);
}

// The MFT head and the mirror head of a volume image, as a backup holds them.
std::string volume_heads(const std::string& image, const fx::SyntheticVolume& volume) {
  const std::uint64_t cluster = fx::cluster_bytes(volume);
  const std::uint64_t sectors_per_cluster = volume.boot.sectors_per_cluster;
  return read_file_range(image, fx::mft_byte_offset(volume),
                         static_cast<std::size_t>((31 / sectors_per_cluster + 1) * cluster)) +
         read_file_range(image, fx::mirror_byte_offset(volume),
                         static_cast<std::size_t>((7 / sectors_per_cluster + 1) * cluster));
}

bool write_garbage(const std::string& path) {
  // Every byte value, 0 and 250 among them, in the dumped first 32 bytes.
  std::string bytes(8192, '\0');
  for (std::size_t index = 0; index < bytes.size(); ++index) {
    bytes[index] = static_cast<char>((index * 37 + 250) & 0xFF);
  }
  return write_file(path, bytes);
}

struct BuildRun {
  ToolResult result;
  std::string image;  // the volume copy this build ran on
  std::string file;   // its backup or restore file afterwards
  bool file_exists = false;
};

// The path the tool is given as its backup or restore file.
std::string file_of(const TestDrive& drive) {
  return path_in(drive, "backup.bin");
}

// Runs one build on a copy of the scenario's drive image (the volume as
// made), mapped as q: while it runs; restore: the bytes of the file given.
BuildRun run_build(const TestDrive& drive, const std::optional<std::string>& restore,
                   const Scenario& scenario, bool under_wine) {
  namespace fs = std::filesystem;
  const std::string name = under_wine ? "wine" : "native";
  BuildRun run;
  run.image = path_in(drive, name + ".img");
  run.file = path_in(drive, name + "-file.bin");
  const std::string file = file_of(drive);
  std::error_code ignored;
  const std::string entry = drive.prefix + "/dosdevices/" + DRIVE_ENTRY;
  fs::remove(entry, ignored);
  if (scenario.drive != DriveKind::MISSING) {
    EXPECT_TRUE(copy_file(drive.image, run.image));
    EXPECT_TRUE(map_drive(drive.prefix, drive.letter, run.image));
  }
  fs::remove(file, ignored);
  if (restore) {
    EXPECT_TRUE(write_file(file, *restore));
  }

  std::vector<std::string> arguments;
  for (const std::string& argument : scenario.arguments) {
    arguments.push_back(with_file(argument, file));
  }
  RunOptions options;
  options.input = scenario.input;
  if (under_wine) {
    arguments.insert(arguments.begin(),
                     scenario.survey ? windows_survey_binary() : KELDRAVON_WINDOWS_BINARY);
    options.binary = KELDRAVON_WINE;
    options.environment = WINE_ENVIRONMENT;
  } else if (scenario.survey) {
    options.binary = KELDRAVON_SURVEY_BINARY;
  }
  if (scenario.shell != nullptr) {
    if (!under_wine) options.binary = product_binary();
    arguments.insert(arguments.begin(), {"-c", scenario.shell, options.binary});
    options.binary = "/bin/sh";
  }
  run.result = run_on(drive, arguments, options);

  run.file_exists = fs::exists(file);
  if (run.file_exists) fs::rename(file, run.file, ignored);
  fs::remove(entry, ignored);
  return run;
}

bool make_volume(const Scenario& scenario, const std::string& path) {
  switch (scenario.drive) {
    case DriveKind::SYNTHETIC:
      return fx::write_synthetic_volume(path, scenario.volume);
    case DriveKind::GARBAGE:
      return write_garbage(path);
    case DriveKind::SHORT:
      return write_file(path, std::string(100, '\x5A'));
    case DriveKind::MISSING:
      break;
  }
  return true;
}

// The heads of the same volume carrying the other mark: restoring them
// changes the volume.
std::optional<std::string> restore_bytes(const Scenario& scenario, const std::string& directory) {
  if (!scenario.restore_file) return std::nullopt;
  fx::SyntheticVolume source = scenario.volume;
  source.volume_signature = source.volume_signature == NTFS4_MARK ? NTFS5_MARK : NTFS4_MARK;
  const std::string image = directory + "/restore-source.img";
  if (!fx::write_synthetic_volume(image, source)) return std::nullopt;
  return volume_heads(image, source);
}

void check_scenario(const std::string& prefix, const std::string& root, std::size_t index,
                    const Scenario& scenario) {
  SCOPED_TRACE(scenario.name);
  // The Wine prefix is the one wineboot made, shared by every scenario; the
  // drive's image is the volume as made.
  const std::string directory = root + "/scenario-" + std::to_string(index);
  std::filesystem::create_directories(directory);
  const TestDrive drive{directory, prefix, 'q', directory + "/original.img"};
  ASSERT_TRUE(make_volume(scenario, drive.image));
  const std::optional<std::string> restore = restore_bytes(scenario, drive.directory);
  ASSERT_EQ(restore.has_value(), scenario.restore_file);

  // One after the other: each build would see the other's locks.
  const BuildRun wine = run_build(drive, restore, scenario, true);
  const BuildRun native = run_build(drive, restore, scenario, false);

  EXPECT_EQ(wine.result.exit_code, native.result.exit_code);
  std::vector<std::string> system_texts;
  EXPECT_EQ(mask_system_text(with_line_feeds(wine.result.output), &system_texts),
            mask_system_text(native.result.output));
  EXPECT_EQ(bare_line_feeds(wine.result.output), 0u) << "Windows lines end in CR LF";
  // FormatMessageA gave a text of its own, on one line.
  for (const std::string& text : system_texts) {
    EXPECT_FALSE(text.empty() || text.rfind("error ", 0) == 0) << "system text: " << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << "system text: " << text;
    // A read cut short by the end of the device reports that end, not
    // the text of a call that succeeded.
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(lower.find("success"), std::string::npos) << "system text: " << text;
  }
  EXPECT_EQ(native.result.exit_code, scenario.exit_code);
  if (!scenario.output.empty()) {
    EXPECT_EQ(mask_system_text(native.result.output), with_file(scenario.output, file_of(drive)));
  }

  if (scenario.drive != DriveKind::MISSING) {
    EXPECT_TRUE(files_equal(wine.image, native.image)) << "the volumes differ after the runs";
    EXPECT_EQ(!files_equal(drive.image, native.image), scenario.volume_changes);
  }

  EXPECT_EQ(wine.file_exists, native.file_exists);
  bool names_file = false;
  for (const std::string& argument : scenario.arguments) {
    names_file = names_file || argument.find(FILE_PLACEHOLDER) != std::string::npos;
  }
  EXPECT_EQ(native.file_exists, names_file);
  if (wine.file_exists && native.file_exists) {
    EXPECT_TRUE(files_equal(wine.file, native.file)) << "the backup files differ";
  }
}

// The Windows versions the prefix is set to, with what "ver" then reports,
// and the rows of the table run under each; no rows: all of them.
struct WindowsVersion {
  const char* winecfg_name;
  const char* version_number;
  std::vector<std::string> rows;
};

const std::vector<std::string> ROWS_FOR_LATER_VERSIONS = {
    "-v",
    "-c -NTFS4 -y",
    "question answered y",
    "backup",
    "restore",
    "boot sector read falls short",
    "missing drive, writing run",
    "MFT beyond 4 GiB, 4,096-byte clusters",
};

const std::vector<WindowsVersion> WINDOWS_VERSIONS = {
    {"nt40", "4.0.1381", {}},
    {"win2k", "5.0.2195", ROWS_FOR_LATER_VERSIONS},
    {"winxp", "5.1.2600", ROWS_FOR_LATER_VERSIONS},
};

// The prefix set to a Windows version, as "ver" in its command prompt shows.
void set_windows_version(const std::string& prefix, const std::string& log,
                         const WindowsVersion& version) {
  ASSERT_EQ(run_wine_helper({KELDRAVON_WINE, "winecfg", "-v", version.winecfg_name}, prefix, log),
            0);
  const ToolResult ver =
      run_tool({{"cmd", "/c", "ver"}, prefix, std::nullopt, KELDRAVON_WINE, WINE_ENVIRONMENT});
  ASSERT_EQ(ver.exit_code, 0);
  ASSERT_NE(ver.output.find(std::string("Windows ") + version.version_number + "\r\n"),
            std::string::npos)
      << ver.output;
}

bool runs_under(const WindowsVersion& version, const Scenario& scenario) {
  if (version.rows.empty()) return true;
  for (const std::string& row : version.rows) {
    if (row == scenario.name) return true;
  }
  return false;
}

// What the system was asked for at each open attempt: access, sharing,
// creation disposition and flags, from Wine's trace of CreateFileW.
std::vector<std::string> traced_device_opens(const std::string& trace) {
  constexpr std::string_view call = ":trace:file:CreateFileW L\"\\\\\\\\.\\\\q:\" ";
  std::vector<std::string> opens;
  for (std::size_t at = trace.find(call); at != std::string::npos; at = trace.find(call, at)) {
    at += call.size();
    std::string words;
    for (std::size_t end = trace.find('\n', at); at < end && at < trace.size(); ++at) {
      if (trace[at] != ' ' || (!words.empty() && words.back() != ' ')) words += trace[at];
    }
    opens.push_back(words);
  }
  return opens;
}

// A writing run tries the three read-and-write modes, then read-only: the
// first three open unbuffered and write through, the last only unbuffered.
void check_open_flags(const std::string& prefix, const std::string& root) {
  std::filesystem::create_directories(root);
  const std::string trace = root + "/open-trace.log";
  const BackgroundStart start = {{KELDRAVON_WINE, KELDRAVON_WINDOWS_BINARY, "-NTFS4", "-y", "q:"},
                                 prefix,
                                 TRACED_WINE_ENVIRONMENT,
                                 ChildStream::DISCARD,
                                 ChildStream::DISCARD,
                                 ChildStream::LOG,
                                 trace};
  BackgroundProcess run = start_background(start);
  EXPECT_EQ(finish_background(run), 4);
  const std::vector<std::string> expected = {
      "GENERIC_READ GENERIC_WRITE creation 3 attributes 0xa0000080",
      "GENERIC_READ GENERIC_WRITE FILE_SHARE_READ creation 3 attributes 0xa0000080",
      "GENERIC_READ GENERIC_WRITE FILE_SHARE_READ FILE_SHARE_WRITE creation 3 attributes "
      "0xa0000080",
      "GENERIC_READ FILE_SHARE_READ FILE_SHARE_WRITE creation 3 attributes 0x20000080",
  };
  EXPECT_EQ(traced_device_opens(read_file(trace)), expected) << "trace: " << trace;
}

// Paths that reach the volume in other spellings, and a second letter of
// the same image: each is refused before anything is opened for writing,
// by what the path opens, and the image stays as it was.
void check_device_paths(const std::string& prefix, const std::string& root) {
  const std::string directory = root + "/device-paths";
  std::filesystem::create_directories(directory);
  const TestDrive drive{directory, prefix, 'q', directory + "/volume.img"};
  ASSERT_TRUE(fx::write_synthetic_volume(drive.image, marked(NTFS5_MARK)));
  const std::string before = read_file(drive.image);
  ASSERT_TRUE(map_drive(prefix, 'q', drive.image));
  ASSERT_TRUE(map_drive(prefix, 'j', drive.image));
  struct DevicePath {
    std::vector<std::string> arguments;
    std::string output_end;
  };
  const std::string the_drive = "\\\\.\\q:";
  const std::vector<DevicePath> cases = {
      {{"-b" + the_drive + ".", "q:"}, cannot_use_drive_itself(the_drive + ".", 'q')},
      {{"-b" + the_drive + " ", "q:"}, cannot_use_drive_itself(the_drive + " ", 'q')},
      {{"-b\\\\.\\\\q:", "q:"}, cannot_use_drive_itself("\\\\.\\\\q:", 'q')},
      {{"-b\\\\.\\.\\q:", "q:"}, cannot_use_drive_itself("\\\\.\\.\\q:", 'q')},
      {{"-b\\\\.\\j:", "q:"}, cannot_use_drive_itself("\\\\.\\j:", 'q')},
      {{"-r" + the_drive + ".", "-y", "q:"}, cannot_use_drive_itself(the_drive + ".", 'q')},
      {{"-bNUL", "q:"}, cannot_use_device("NUL")},
  };
  for (const DevicePath& test : cases) {
    SCOPED_TRACE(test.arguments.front());
    std::vector<std::string> arguments = test.arguments;
    arguments.insert(arguments.begin(), KELDRAVON_WINDOWS_BINARY);
    RunOptions options;
    options.binary = KELDRAVON_WINE;
    options.environment = WINE_ENVIRONMENT;
    const ToolResult result = run_on(drive, arguments, options);
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_TRUE(with_line_feeds(result.output).ends_with(test.output_end)) << result.output;
    EXPECT_TRUE(read_file(drive.image) == before) << "the volume changed";
  }
  std::filesystem::remove(prefix + "/dosdevices/q::");
  std::filesystem::remove(prefix + "/dosdevices/j::");
}

// Each build, at its question with the drive opened exclusive, is seen by
// the other: Wine carries the Windows build's byte-range locks out as fcntl
// locks on the image, which the native build's locks meet. The second run
// gets no write access (the native build sees the Windows build's denial
// of reading too; under Wine a handle without write access tests the
// others' locks as a reader, which sees only writers), and both leave the
// volume as it was.
void check_both_orders(const std::string& prefix, const std::string& root) {
  const std::string directory = root + "/both-orders";
  std::filesystem::create_directories(directory);
  const TestDrive drive{directory, prefix, 'q', directory + "/volume.img"};
  ASSERT_TRUE(fx::write_synthetic_volume(drive.image, marked(NTFS5_MARK)));
  const std::string before = read_file(drive.image);
  ASSERT_TRUE(map_drive(prefix, 'q', drive.image));
  const std::vector<std::string> native_run = {product_binary(), "-NTFS4", "q:"};
  const std::vector<std::string> wine_run = {KELDRAVON_WINE, KELDRAVON_WINDOWS_BINARY, "-NTFS4",
                                             "q:"};
  struct Order {
    const char* name;
    bool wine_first;
    std::string second_output;
  };
  const std::vector<Order> orders = {
      {"the native build at its question, the Windows build second", false,
       BANNER + writing_opens_failed('q') + read_only_open_ok('q') + cannot_open_for_writing('q')},
      {"the Windows build at its question, the native build second", true,
       BANNER + writing_opens_failed('q') + read_only_open_failed('q') + cannot_open_device('q')},
  };
  for (const Order& order : orders) {
    SCOPED_TRACE(order.name);
    BackgroundProcess first =
        start_background({order.wine_first ? wine_run : native_run, prefix,
                          order.wine_first ? WINE_ENVIRONMENT : std::vector<std::string>{},
                          ChildStream::PIPE, ChildStream::PIPE, ChildStream::DISCARD, ""});
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(read_until(first, QUESTION)) << first.collected;
    std::vector<std::string> second = order.wine_first ? native_run : wine_run;
    const std::string second_binary = second.front();
    second.erase(second.begin());
    second.push_back("-y");
    RunOptions options;
    options.binary = second_binary;
    if (!order.wine_first) options.environment = WINE_ENVIRONMENT;
    // The drive argument last, as in every other run.
    std::swap(second[second.size() - 1], second[second.size() - 2]);
    const ToolResult result = run_on(drive, second, options);
    write_input(first, "n\n");
    EXPECT_EQ(finish_background(first), 1);
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_EQ(with_line_feeds(result.output), order.second_output);
    EXPECT_TRUE(with_line_feeds(first.collected).ends_with(QUESTION + std::string("\n\n") + ABORT))
        << first.collected;
    EXPECT_TRUE(read_file(drive.image) == before) << "the volume changed";
  }
  std::filesystem::remove(prefix + "/dosdevices/q::");

  // Wine takes no lock on a block device; the native build sees the
  // Windows build by Wine's server holding the device open, as an opener
  // that reads and writes: only shared mode(rw), with its warning, and the
  // line on standard error names it.
  if (geteuid() != 0) return;
  const std::optional<std::string> attached = attach_loop_device(drive.image);
  if (!attached) return;
  const std::string& loop = *attached;
  ASSERT_TRUE(map_drive(prefix, 'q', loop));
  BackgroundProcess first = start_background({wine_run, prefix, WINE_ENVIRONMENT, ChildStream::PIPE,
                                              ChildStream::PIPE, ChildStream::DISCARD, ""});
  EXPECT_TRUE(read_until(first, QUESTION)) << first.collected;
  const ToolResult native = run_on(drive, {"-NTFS4", "q:"}, capturing_errors(answering("n\n")));
  write_input(first, "n\n");
  EXPECT_EQ(finish_background(first), 1);
  detach_loop_device(loop);
  std::filesystem::remove(prefix + "/dosdevices/q::");
  EXPECT_EQ(native.exit_code, 1);
  EXPECT_EQ(native.output, BANNER + exclusive_open_failed('q') + shared_open_failed('q') +
                               shared_rw_open_ok('q') + "\n\n" + marked_as('q', 5) + DISCLAIMER +
                               SHARED_MODE_WARNING + reminder('q') + QUESTION + "\n\n" + ABORT);
  EXPECT_NE(native.errors.find(": shared with a program under Wine (wineserver"), std::string::npos)
      << native.errors;
  EXPECT_TRUE(read_file(drive.image) == before) << "the volume changed";
}

TEST(WineParity, WindowsBuildUnderWineMatchesNativeBuild) {
  // Empty when the build was configured without the exe.
  const std::string exe{std::string_view(KELDRAVON_WINDOWS_BINARY)};
  if (exe.empty()) {
    GTEST_SKIP() << "no Windows build: configure with "
                    "-DKELDRAVON_WINDOWS_BINARY=<path of keldravon.exe>";
  }
  if (std::string(KELDRAVON_WINE).empty() || std::string(KELDRAVON_WINESERVER).empty()) {
    GTEST_SKIP() << "32-bit Wine (wine32:i386 and wineserver) is not installed";
  }
  ASSERT_TRUE(std::filesystem::is_regular_file(exe))
      << exe << " is missing: build it with cmake --workflow --preset windows";

  // Headless, as in CI, whatever display the developer's session has.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");

  const std::string root = make_test_directory("wine-parity");
  ASSERT_FALSE(root.empty());
  const std::string prefix = root + "/prefix";
  const std::string log = root + "/wine.log";
  std::filesystem::create_directories(prefix);
  // A server that outlives each run saves its start-up for every run, and
  // ends by itself a little after the last one should the test stop early.
  ASSERT_EQ(run_wine_helper({KELDRAVON_WINESERVER, "-p10"}, prefix, log), 0);
  ASSERT_EQ(run_wine_helper({KELDRAVON_WINE, "wineboot", "-i"}, prefix, log), 0)
      << "wineboot failed; see " << log;
  ASSERT_TRUE(std::filesystem::is_directory(prefix + "/dosdevices"));

  const std::vector<Scenario> table = scenarios();
  for (const std::string& row : ROWS_FOR_LATER_VERSIONS) {
    EXPECT_TRUE(std::any_of(table.begin(), table.end(),
                            [&](const Scenario& scenario) { return row == scenario.name; }))
        << "no row named " << row;
  }
  for (const WindowsVersion& version : WINDOWS_VERSIONS) {
    SCOPED_TRACE(version.winecfg_name);
    set_windows_version(prefix, log, version);
    if (HasFatalFailure()) break;
    const std::string version_root = root + "/" + version.winecfg_name;
    for (std::size_t index = 0; index < table.size(); ++index) {
      if (runs_under(version, table[index])) {
        check_scenario(prefix, version_root, index, table[index]);
      }
    }
    check_open_flags(prefix, version_root);
    if (version.rows.empty()) {
      check_device_paths(prefix, version_root);
      check_both_orders(prefix, version_root);
    }
  }

  run_wine_helper({KELDRAVON_WINESERVER, "-k"}, prefix, log);
  if (!HasFailure()) remove_test_directory(root);
}

}  // namespace
