// Loop devices for the tests, attached and detached one at a time across
// every test process on the machine.
//
// Two `losetup -f` at once race for the same free device: the loser's
// LOOP_CONFIGURE fails with EBUSY and it sleeps 200 ms before it asks
// again, holding the winner's device open all that time. A test that
// looks for the users of its loop device would see that losetup as one, so
// every attach and detach here (and in tests/map/map_test.sh) takes the
// same lock first.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The lock file all test runs of losetup share; map_test.sh names it too.
inline constexpr const char* LOOP_DEVICE_LOCK = "/tmp/keldravon-tests-losetup.lock";

// The device losetup attached over file with the extra options (e.g. "-b",
// "4096"), or nothing when none can be attached here (no root, no losetup,
// no loop driver).
std::optional<std::string> attach_loop_device(const std::string& file,
                                              const std::vector<std::string>& options = {});

// Whether losetup detached the device.
bool detach_loop_device(const std::string& device);
