/*
 * Locates the Wine prefix, builds what is missing in it, and keeps runs apart with a lock on its
 * state folder. resolve_prefix must come first, because the rest works from the two paths it
 * stores in the context. lock_prefix does nothing while the state folder is missing, so a new
 * prefix can be locked only after create_prefix. Folders and links that are made go on the
 * context's undo list.
 */
#include "prefix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "platform_posix.h"
#include "run_control.h"

namespace {

char lower(char letter) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
}

bool is_folder(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// lstat does not follow links, so a dangling link counts as existing and create_prefix does not
// start a new prefix in its place.
bool exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

// Creates the folder when it is missing and remembers to remove it.
bool make_folder(MapContext& context, const std::string& path, mode_t mode) {
  // A folder that was already there is not put on the undo list, so a failed run leaves it alone.
  if (is_folder(path)) return true;
  if (mkdir(path.c_str(), mode) != 0) return false;
  context.undo.push_back({UndoKind::REMOVE_FOLDER, path, {}, 0});
  return true;
}

bool make_link(MapContext& context, const char* target, const std::string& path) {
  if (symlink(target, path.c_str()) != 0) return false;
  context.undo.push_back({UndoKind::REMOVE_FILE, path, {}, 0});
  return true;
}

}  // namespace

// Only joins the two paths: links and ".." stay as they are. If the current folder cannot be read,
// the relative path comes back unchanged.
std::string absolute_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char folder[PATH_MAX];
  if (getcwd(folder, sizeof folder) == nullptr) return path;
  return std::string(folder) + "/" + path;
}

void resolve_prefix(MapContext& context, const std::string& what) {
  std::string prefix = context.prefix_option;
  if (prefix.empty()) {
    char folder[PATH_MAX];
    if (!platform_posix::wine_prefix_folder(folder, sizeof folder)) {
      if (errno == ENAMETOOLONG) fail(context, what, "the path of the Wine prefix is too long");
      fail(context, what, "neither WINEPREFIX nor HOME is set; give --prefix DIR");
    }
    prefix = folder;
  }
  prefix = absolute_path(prefix);
  char real[PATH_MAX];
  // realpath needs an existing path, so a prefix still to be made keeps its spelling here and is
  // resolved in create_prefix.
  if (is_folder(prefix) && realpath(prefix.c_str(), real) != nullptr) prefix = real;
  context.prefix = prefix;
  context.state_dir = prefix + "/keldravon";
}

void create_prefix(MapContext& context, const std::string& what) {
  const std::string& prefix = context.prefix;
  if (!exists(prefix)) {
    // Each missing parent too, as mkdir -p; all of them go if the run fails.
    std::string partial;
    // Starting at 1 skips the leading slash: "/a/b" makes "/a", then "/a/b". A doubled slash only
    // names the same folder again, which make_folder accepts.
    std::size_t from = 1;
    while (from <= prefix.size()) {
      std::size_t to = prefix.find('/', from);
      if (to == std::string::npos) to = prefix.size();
      partial = prefix.substr(0, to);
      if (!make_folder(context, partial, 0777)) {
        fail(context, what, "cannot create the prefix " + shown(prefix));
      }
      from = to + 1;
    }
    if (!make_folder(context, prefix + "/drive_c", 0777) ||
        !make_folder(context, prefix + "/dosdevices", 0777) ||
        !make_link(context, "../drive_c", prefix + "/dosdevices/c:") ||
        !make_link(context, "/", prefix + "/dosdevices/z:")) {
      fail(context, what, "cannot create the prefix " + shown(prefix));
    }
    char real[PATH_MAX];
    if (realpath(prefix.c_str(), real) != nullptr) {
      context.prefix = real;
      context.state_dir = context.prefix + "/keldravon";
    }
  }
  // Also runs for a prefix that already existed but lacks one of these folders.
  if (!make_folder(context, context.prefix + "/dosdevices", 0777) ||
      !make_folder(context, context.state_dir, 0700)) {
    fail(context, what,
         "cannot create " + shown(context.prefix + "/dosdevices") + " and " +
             shown(context.state_dir));
  }
  // The daemons' monitors and exports live here: a folder that an earlier
  // version made under the umask is made this user's alone too.
  const int folder =
      open(context.state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat status {};
  // Checked and changed through one descriptor, so both act on the same folder. Mode 0755 has 055
  // left under the mask and becomes 0700; 0700 leaves 0 and is not touched.
  if (folder >= 0 && fstat(folder, &status) == 0 && status.st_uid == geteuid() &&
      (status.st_mode & 077) != 0) {
    fchmod(folder, 0700);
  }
  if (folder >= 0) close(folder);
}

void lock_prefix(MapContext& context, const std::string& what) {
  // A second call returns at once, since the descriptor kept in the context shows that the lock
  // was already taken.
  if (context.state_lock_fd >= 0 || !is_folder(context.state_dir)) return;
  const int fd = open(context.state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail(context, what, "cannot open " + shown(context.state_dir));
  context.state_lock_fd = fd;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return;
  const std::time_t until = std::time(nullptr) + 60;
  while (std::time(nullptr) < until) {
    // Trying without blocking every 20 milliseconds, rather than waiting inside flock, lets both
    // the time limit and a signal be noticed between tries.
    stop_if_signalled(context);
    timespec pause{0, 20000000L};
    nanosleep(&pause, nullptr);
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return;
  }
  fail(context, what,
       "another run of keldravon-map has held " + shown(context.state_dir) +
           " for a minute; try again");
}

// Wine uses the double colon for a drive's raw device and the single colon for its folder: 'E'
// gives "e::".
std::string drive_link(const MapContext& context, char letter) {
  return context.prefix + "/dosdevices/" + lower(letter) + "::";
}
std::string letter_export(const MapContext& context, char letter) {
  return context.state_dir + "/" + lower(letter) + ".raw";
}
std::string letter_socket(const MapContext& context, char letter) {
  return context.state_dir + "/" + lower(letter) + ".qmp";
}
std::string letter_record(const MapContext& context, char letter) {
  return context.state_dir + "/" + lower(letter) + ".json";
}
