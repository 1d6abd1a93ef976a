#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "tarnwick/error.hpp"

// Writing a key file so that no one ever sees a partial one, nor a private key left behind.
namespace tarnwick::file {

// Called after the new contents are safely in the temporary file and before it replaces the
// target; an error here aborts the replacement (used by tests to fail a write half way).
using BeforeReplace = std::function<Result<void>(const std::string& temporary_path)>;

// Stores `bytes` as the whole content of the file at `path` (of the target when `path` is a
// symbolic link) without ever exposing a partial file: the bytes go to a new temporary file of
// mode 0600 in the same directory (".tarnwick-tmp-" and six random characters, whatever the
// length of the key file's name), are flushed to disk, and the temporary file is renamed over
// the target; then the directory is synced. A path that check_key_file refuses is refused. On
// failure the old file is unchanged, the temporary file is removed and the error is the
// operating system's, caused by "writing <path>". No directory is created. Signals are held
// from the temporary file's creation until the renamed file is synced or the temporary file
// removed: one that ends the process ends it after that, never with the temporary file (a
// private key) left behind. SIGKILL cannot be held: the writer holds an exclusive flock on its
// temporary file until it has its final name, and every write first removes the temporary files
// of its directory whose lock it can take (their writer is gone), so a killed writer's copy of
// a key stays only until the next write in that directory.
Result<void> store_key_file(const std::string& path, std::span<const std::uint8_t> bytes,
                            const BeforeReplace& before_replace = {});

}  // namespace tarnwick::file
