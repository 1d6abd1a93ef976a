#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <trace/trace.hpp>

#include "tarnwick/error.hpp"

namespace tarnwick::file::detail {

// The failed call on a key file, traced with its errno, as the error to return: the operating
// system's text (refused access is Permission, anything else BadKeyFile), caused by `doing`,
// which names the key file ("reading /srv/keys/unit.key"): the text alone does not say which
// file or folder it was about. Called right after the failed call, before anything else can
// change errno.
inline Error os_error(std::string_view call, const std::string& path, std::string doing) {
  const int failure = errno;
  trace::line("keyfile", "{} {} -> {}", call, path,
              trace::Errno{{failure, std::system_category()}});
  const Error error = Error::from_errno(failure, Error::Kind::BadKeyFile);
  return Error(error.kind(), error.message(), Error(error.kind(), std::move(doing)));
}

inline std::string reading(const std::string& path) {
  return "reading " + path;
}
inline std::string writing(const std::string& path) {
  return "writing " + path;
}

}  // namespace tarnwick::file::detail
