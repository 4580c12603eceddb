#include "background_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>

namespace {

// A cross-built test runs under the emulator (qemu-user), and so must the
// programs of this build that it starts: the kernel cannot run them itself.
// KELDRAVON_CHILD_EMULATOR is the command, its words separated by '|';
// empty on a native build.
constexpr const char* CHILD_EMULATOR = KELDRAVON_CHILD_EMULATOR;

std::vector<std::string> emulator_command() {
  std::vector<std::string> words;
  const std::string_view command = CHILD_EMULATOR;
  std::size_t start = 0;
  while (start < command.size()) {
    std::size_t end = command.find('|', start);
    if (end == std::string_view::npos) end = command.size();
    if (end > start) words.emplace_back(command.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// The emulator goes in front of the first program of this build in argv:
// argv[0] itself, or the program that a wrapper (env, strace) runs.
std::vector<std::string> emulated_if_built_here(const std::vector<std::string>& argv) {
  const std::vector<std::string> emulator = emulator_command();
  if (emulator.empty()) return argv;
  const std::string tree = std::string(KELDRAVON_BUILD_TREE) + "/";
  for (auto word = argv.begin(); word != argv.end(); ++word) {
    struct stat status {};
    if (word->compare(0, tree.size(), tree) != 0 || stat(word->c_str(), &status) != 0 ||
        !S_ISREG(status.st_mode) || (status.st_mode & S_IXUSR) == 0) {
      continue;
    }
    std::vector<std::string> emulated(argv.begin(), word);
    emulated.insert(emulated.end(), emulator.begin(), emulator.end());
    emulated.insert(emulated.end(), word, argv.end());
    return emulated;
  }
  return argv;
}

constexpr int HANG_GUARD_MILLISECONDS = 60000;

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Sets up one standard stream of the child; false when its pipe cannot be
// made. parent_end is the test's side of a pipe.
bool add_stream(posix_spawn_file_actions_t* actions, int target, ChildStream stream,
                const std::string& log, int pipe_ends[2], int& parent_end) {
  switch (stream) {
    case ChildStream::PIPE: {
      if (pipe2(pipe_ends, O_CLOEXEC) != 0) return false;
      const bool reading = target == STDIN_FILENO;
      posix_spawn_file_actions_adddup2(actions, pipe_ends[reading ? 0 : 1], target);
      parent_end = pipe_ends[reading ? 1 : 0];
      return true;
    }
    case ChildStream::DISCARD:
      posix_spawn_file_actions_addopen(actions, target, "/dev/null",
                                       target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
      return true;
    case ChildStream::LOG:
      // A daemon that keeps a pipe open would hold the test; a file never does.
      posix_spawn_file_actions_addopen(actions, target, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0644);
      return true;
    case ChildStream::INHERIT:
    case ChildStream::WITH_OUTPUT:
      return true;
  }
  return true;
}

// The child's ends of the pipes, closed in the test once it has started.
void close_child_ends(int input_pipe[2], int output_pipe[2]) {
  close_fd(input_pipe[0]);
  close_fd(output_pipe[1]);
}

// Waits for one byte or the end of the output; false at the end, on an
// error or after the guard.
bool read_byte(BackgroundProcess& process) {
  pollfd ready{process.output, POLLIN, 0};
  int polled = 0;
  do {
    polled = poll(&ready, 1, HANG_GUARD_MILLISECONDS);
  } while (polled < 0 && errno == EINTR);
  if (polled <= 0) return false;
  char byte = 0;
  ssize_t got = 0;
  do {
    got = read(process.output, &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  process.collected += byte;
  return true;
}

// ---- the groups of the children ----------------------------------------------

// Every child leads a process group of its own, so that what it forks ends
// with it. The groups not yet ended are known twice: here, for
// end_child_groups, and to a watcher process forked at the first start,
// which ends them all once this process is gone, however it went (a test
// killed by ctest's timeout or --stop-on-failure runs no code of its own).
std::vector<pid_t>& started_groups() {
  static std::vector<pid_t> groups;
  return groups;
}

// The test's end of the stream to the watcher; -1 before the first start
// or when the watcher cannot be had.
int watcher_stream = -1;

// The watcher: reads group ids (positive: started, negative: ended by the
// test) until the test's end of the stream closes, then ends the groups
// still started. Only calls that are safe after fork.
[[noreturn]] void watch_groups(int stream) {
  constexpr int MAX_GROUPS = 4096;
  pid_t groups[MAX_GROUPS];
  int count = 0;
  std::int32_t message = 0;
  for (;;) {
    const ssize_t got = read(stream, &message, sizeof message);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof message)) break;
    if (message > 0 && count < MAX_GROUPS) {
      groups[count++] = message;
    } else if (message < 0) {
      for (int index = 0; index < count; ++index) {
        if (groups[index] == -message) groups[index--] = groups[--count];
      }
    }
  }
  for (int index = 0; index < count; ++index) kill(-groups[index], SIGKILL);
  _exit(0);
}

void start_watcher() {
  static bool tried = false;
  if (tried) return;
  tried = true;
  int ends[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
  const pid_t watcher = fork();
  if (watcher == 0) {
    // It holds nothing of the test's: no pipe of a child stays open in it,
    // and ctest sees the test's output end with the test.
    const int null_fd = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) dup2(null_fd, fd);
    if (ends[1] != 3) {
      dup2(ends[1], 3);
    }
    close_range(4, ~0U, 0);
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    watch_groups(3);
  }
  close(ends[1]);
  if (watcher < 0) {
    close(ends[0]);
    return;
  }
  watcher_stream = ends[0];
}

void tell_watcher(std::int32_t message) {
  if (watcher_stream >= 0) send(watcher_stream, &message, sizeof message, MSG_NOSIGNAL);
}

}  // namespace

std::size_t child_groups_started() {
  return started_groups().size();
}

// Ends what is left of the group of a child that has exited but is not yet
// reaped, and forgets the group: until the reaping the child's id cannot be
// given to another process, so the kill can hit nothing of another test's.
// A group whose leader is reaped is never signalled, for the same reason.
void end_group_of_exited_child(pid_t pid) {
  std::vector<pid_t>& groups = started_groups();
  const auto found = std::find(groups.begin(), groups.end(), pid);
  if (found == groups.end()) return;
  kill(-pid, SIGKILL);
  groups.erase(found);
  tell_watcher(-pid);
}

void end_child_groups(std::size_t from) {
  std::vector<pid_t>& groups = started_groups();
  for (std::size_t index = from; index < groups.size(); ++index) {
    kill(-groups[index], SIGKILL);
    tell_watcher(-groups[index]);
  }
  if (from < groups.size()) groups.resize(from);
}

std::vector<std::string> child_environment(const std::string& prefix,
                                           const std::vector<std::string>& extra) {
  std::vector<std::string> replaced = {"WINEPREFIX=", "KELDRAVON_FAULT="};
  for (const std::string& entry : extra) replaced.push_back(entry.substr(0, entry.find('=') + 1));
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool kept = true;
    for (const std::string& name : replaced) kept = kept && text.rfind(name, 0) != 0;
    if (kept) entries.push_back(text);
  }
  if (!prefix.empty()) entries.push_back("WINEPREFIX=" + prefix);
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

BackgroundProcess start_background(const BackgroundStart& start) {
  BackgroundProcess process;
  if (start.argv.empty()) return process;
  int input_pipe[2] = {-1, -1};
  int output_pipe[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const bool streams_ready =
      add_stream(&actions, STDIN_FILENO, start.input, start.log, input_pipe, process.input) &&
      add_stream(&actions, STDOUT_FILENO, start.output, start.log, output_pipe, process.output);
  if (streams_ready) {
    if (start.errors == ChildStream::WITH_OUTPUT) {
      // One stream for both, in the order they were written.
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else if (start.errors != ChildStream::INHERIT) {
      int unused_pipe[2] = {-1, -1};
      int unused_end = -1;
      add_stream(&actions, STDERR_FILENO, start.errors, start.log, unused_pipe, unused_end);
    }
  }

  std::vector<std::string> arguments = emulated_if_built_here(start.argv);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = child_environment(start.prefix, start.environment);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  start_watcher();
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  // posix_spawnp takes a path with a slash as it stands.
  const bool spawned = streams_ready && posix_spawnp(&process.pid, argv[0], &actions, &attributes,
                                                     argv.data(), envp.data()) == 0;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned) {
    started_groups().push_back(process.pid);
    tell_watcher(process.pid);
  }
  close_child_ends(input_pipe, output_pipe);
  if (!spawned) {
    process.pid = -1;
    close_fd(process.input);
    close_fd(process.output);
  }
  return process;
}

bool read_until(BackgroundProcess& process, const std::string& text) {
  // A byte at a time, so nothing after the text is taken from the pipe.
  while (!process.collected.ends_with(text)) {
    if (process.output < 0 || !read_byte(process)) return false;
  }
  return true;
}

void write_input(BackgroundProcess& process, const std::string& bytes) {
  if (process.input < 0) return;
  signal(SIGPIPE, SIG_IGN);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = write(process.input, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

void close_input(BackgroundProcess& process) {
  close_fd(process.input);
}

int finish_background(BackgroundProcess& process) {
  close_input(process);
  if (process.output >= 0) {
    char chunk[65536];
    for (;;) {
      const ssize_t got = read(process.output, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      process.collected.append(chunk, static_cast<std::size_t>(got));
    }
    close_fd(process.output);
  }
  if (process.pid <= 0) return -1;
  siginfo_t exited{};
  int ended = 0;
  do {
    ended = waitid(P_PID, static_cast<id_t>(process.pid), &exited, WEXITED | WNOWAIT);
  } while (ended < 0 && errno == EINTR);
  if (ended == 0) end_group_of_exited_child(process.pid);
  int status = 0;
  pid_t waited = 0;
  do {
    waited = waitpid(process.pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  process.pid = -1;
  if (waited < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::optional<ProgramResult> run_program(const std::vector<std::string>& argv, ChildStream errors) {
  BackgroundProcess child = start_background(
      {argv, "", {"LC_ALL=C"}, ChildStream::DISCARD, ChildStream::PIPE, errors, ""});
  if (child.pid < 0) {
    std::fprintf(stderr, "run_program: cannot start %s\n",
                 argv.empty() ? "(no program)" : argv[0].c_str());
    return std::nullopt;
  }
  ProgramResult result;
  result.exit_code = finish_background(child);
  result.output = std::move(child.collected);
  return result;
}

bool running_emulated() {
  return !emulator_command().empty();
}
