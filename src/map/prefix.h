// The Wine prefix a run works in, its folder of mappings and the lock that
// lets one run at a time change them.
#pragma once

#include <string>

#include "map_context.h"

// Resolves the prefix (--prefix, else $WINEPREFIX, else $HOME/.wine) into
// context.prefix and context.state_dir, absolute. what: what a failure
// names.
void resolve_prefix(MapContext& context, const std::string& what);

// Creates what a mapping needs that is missing: a new prefix the way Wine
// starts one (drive_c, C: and Z:), its dosdevices and keldravon folders
// (0700); each made thing is undone when the run fails.
void create_prefix(MapContext& context, const std::string& what);

// Takes the prefix's lock (on its keldravon folder) for the rest of the
// run; waits at most a minute, and a signal ends the wait. Nothing when the
// folder does not exist.
void lock_prefix(MapContext& context, const std::string& what);

// A path made absolute against the current folder, byte for byte.
std::string absolute_path(const std::string& path);

// The files of drive letter (upper case) in the prefix.
std::string drive_link(const MapContext& context, char letter);
std::string letter_export(const MapContext& context, char letter);
std::string letter_socket(const MapContext& context, char letter);
std::string letter_record(const MapContext& context, char letter);
