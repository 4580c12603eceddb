// Without nlohmann-json (a cross build may lack it) a drive that
// keldravon-map exports is judged by its own file alone.
#include "platform_posix.h"

namespace platform_posix {

bool find_mapped_image_user(int, StorageUser*) {
  return false;
}

}  // namespace platform_posix
