#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <trace/trace.hpp>

#include "tarnwick/error.hpp"

namespace tarnwick::file::detail {

// The failed call on a key file, traced with its errno, as the error to return (refused access
// is Permission, anything else BadKeyFile). Called right
// after the failed call, before anything else can change errno.
inline Error os_error(std::string_view call, const std::string& path) {
  const int failure = errno;
  trace::line("keyfile", "{} {} -> {}", call, path,
              trace::Errno{{failure, std::system_category()}});
  return Error::from_errno(failure, Error::Kind::BadKeyFile);
}

}  // namespace tarnwick::file::detail
