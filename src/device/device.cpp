#include "tarnwick/device/device.hpp"

#include <fmt/format.h>

#include <optional>

namespace tarnwick {

std::string key_file_path(const Uri& uri) {
  if (uri.scheme && uri.path.empty()) return "/";
  return uri.path;
}

Result<Device> Device::from_str(std::string_view text,
                                std::shared_ptr<secure_element::System> system,
                                std::shared_ptr<::tpm::System> tpm_system) {
  const auto uri = Uri::parse(text);
  if (!uri)
    return fail(Error::Kind::Usage, fmt::format("invalid device url \"{}\": InvalidUri({})", text,
                                                to_string(uri.error())));
  if (!uri->scheme || *uri->scheme == "file") {
    // The text after a "?" or "#" would be dropped as a query or fragment, and the rest name
    // another file: "unit#7.key" would read, create or replace "unit".
    if (uri->query || uri->fragment) {
      return fail(
          Error::Kind::Usage,
          fmt::format(R"(invalid device url "{}": a key-file path may not contain "?" or "#")",
                      text));
    }
    // The path is taken as written, so "%20" would name a file with "%20" in its name rather
    // than the blank it stands for in any other URL; a bare path says what it means.
    if (uri->scheme && uri->path.find('%') != std::string::npos) {
      return fail(Error::Kind::Usage,
                  fmt::format("invalid device url \"{}\": a file:// URL's path may not contain "
                              "\"%\" (escapes are not decoded; give the key file's path itself)",
                              text));
    }
    std::string path = key_file_path(*uri);
    // A path that can never hold a key file is refused with the URL, before any command runs.
    if (auto ok = file::check_key_file(path); !ok) return fail(ok.error());
    return Device(file::Device{std::move(path), {}, std::string(text)});
  }
  if (*uri->scheme == "ecc") {
    auto target = ecc::Target::from_url(*uri);
    if (!target) return fail(target.error());
    auto device = ecc::Device::open(std::move(*target), std::move(system));
    if (!device) return fail(device.error());
    return Device(std::move(*device));
  }
  if (*uri->scheme == "tpm") {
    auto target = tpm2::Target::from_url(*uri, text);
    if (!target) return fail(target.error());
    auto device = tpm2::Device::open(std::move(*target),
                                     tpm_system ? std::move(tpm_system) : ::tpm::linux_system());
    if (!device) return fail(device.error());
    return Device(std::move(*device));
  }
  return fail(Error::Kind::Usage, fmt::format("invalid device url \"{}\"", text));
}

Result<Info> Device::get_info() const {
  return std::visit(
      [](const auto& d) -> Result<Info> {
        auto info = d.get_info();
        if (!info) return fail(info.error());
        return Info(std::move(*info));
      },
      repr_);
}

Result<Status> Device::get_status() const {
  return std::visit(
      [](const auto& d) -> Result<Status> {
        auto status = d.get_status();
        if (!status) return fail(status.error());
        return Status(std::move(*status));
      },
      repr_);
}

void Device::set_before_change(BeforeChange check) {
  if (auto* file = std::get_if<file::Device>(&repr_)) file->before_change = check;
  before_change_ = std::move(check);
}

Result<keys::Keypair> Device::get_keypair(bool create) const {
  auto used = use_keypair(create);
  if (!used) return fail(used.error());
  return std::move(used->keypair);
}

Result<KeypairInUse> Device::use_keypair(bool create) const {
  struct Visitor {
    bool create;
    const BeforeChange& before_change;
    static Result<KeypairInUse> in_use(Result<keys::Keypair> keypair, bool made) {
      if (!keypair) return fail(keypair.error());
      return KeypairInUse{std::move(*keypair), made};
    }
    Result<KeypairInUse> operator()(const ecc::Device& d) const {
      if (create && before_change) {
        if (auto ok = before_change(); !ok) return fail(ok.error());
      }
      return in_use(d.get_keypair(create), create);
    }
    // It asks before_change itself, and only when it writes.
    Result<KeypairInUse> operator()(const file::Device& d) const {
      auto stored = d.get_stored_keypair(create);
      if (!stored) return fail(stored.error());
      return KeypairInUse{std::move(stored->keypair), stored->made};
    }
    // It asks once the new key is loaded, right before the old one is evicted.
    Result<KeypairInUse> operator()(const tpm2::Device& d) const {
      return in_use(d.get_keypair(create, before_change), create);
    }
  };
  return std::visit(Visitor{create, before_change_}, repr_);
}

Result<keys::Keypair> Device::get_existing_keypair() const {
  struct Visitor {
    Result<keys::Keypair> operator()(const ecc::Device& d) const { return d.get_keypair(false); }
    Result<keys::Keypair> operator()(const file::Device& d) const {
      return d.get_existing_keypair();
    }
    Result<keys::Keypair> operator()(const tpm2::Device& d) const { return d.get_keypair(false); }
  };
  auto keypair = std::visit(Visitor{}, repr_);
  if (!keypair) return keypair;
  // A key string keeps x alone and names the compactable point of the two with that x; a key
  // file's key can be the other one, and a proof or a request under its string would name a key
  // that did not sign it.
  if (const auto* p256 = keypair->public_key().ecc_compact(); p256 && !p256->is_compactable()) {
    return fail(
        Error::Kind::BadKeyFile,
        "the key pair's P-256 point is not compactable, so its key string names another key");
  }
  return keypair;
}

Result<keys::Keypair> Device::provision() const {
  struct Visitor {
    const BeforeChange& before_change;
    Result<keys::Keypair> operator()(const ecc::Device& d) const {
      if (before_change) {
        if (auto ok = before_change(); !ok) return fail(ok.error());
      }
      return d.provision();
    }
    Result<keys::Keypair> operator()(const file::Device& d) const { return d.get_keypair(true); }
    // It asks once the handle is found empty: a unit that is already provisioned is not changed.
    Result<keys::Keypair> operator()(const tpm2::Device& d) const {
      return d.provision(before_change);
    }
  };
  return std::visit(Visitor{before_change_}, repr_);
}

Result<Config> Device::get_config() const {
  struct Visitor {
    Result<Config> operator()(const ecc::Device& d) const {
      auto config = d.get_config();
      if (!config) return fail(config.error());
      return Config(std::move(*config));
    }
    Result<Config> operator()(const file::Device& d) const { return Config(d.get_config()); }
    Result<Config> operator()(const tpm2::Device& d) const {
      auto config = d.get_config();
      if (!config) return fail(config.error());
      return Config(std::move(*config));
    }
  };
  return std::visit(Visitor{}, repr_);
}

Result<std::vector<Test>> Device::get_tests(std::optional<std::uint32_t> sign_count) const {
  struct Visitor {
    std::optional<std::uint32_t> sign_count;
    Result<std::vector<Test>> operator()(const ecc::Device& d) const {
      auto tests = d.get_tests(sign_count);
      if (!tests) return fail(tests.error());
      return std::vector<Test>(tests->begin(), tests->end());
    }
    Result<std::vector<Test>> operator()(const file::Device& d) const {
      auto tests = d.get_tests();
      return std::vector<Test>(std::make_move_iterator(tests.begin()),
                               std::make_move_iterator(tests.end()));
    }
    Result<std::vector<Test>> operator()(const tpm2::Device& d) const {
      auto tests = d.get_tests(sign_count);
      if (!tests) return fail(tests.error());
      return std::vector<Test>(std::make_move_iterator(tests->begin()),
                               std::make_move_iterator(tests->end()));
    }
  };
  return std::visit(Visitor{sign_count}, repr_);
}

std::string Test::name() const {
  return std::visit([](const auto& t) { return t.name(); }, repr_);
}

Result<TestOutcome> Test::run() const {
  return std::visit([](const auto& t) { return t.run(); }, repr_);
}

std::optional<keys::PublicKey> made_key(const Info& info) {
  if (const auto* file = std::get_if<file::Info>(&info)) return file->made;
  return std::nullopt;
}

Result<json::Record> to_record(const Info& info) {
  struct Visitor {
    Result<json::Record> operator()(const ecc::Info& i) const { return ecc::to_record(i); }
    Result<json::Record> operator()(const file::Info& i) const { return file::to_record(i); }
    Result<json::Record> operator()(const tpm2::Info& i) const { return tpm2::to_record(i); }
  };
  return std::visit(Visitor{}, info);
}

Result<json::Record> to_record(const Config& config) {
  struct Visitor {
    Result<json::Record> operator()(const ecc::Config& c) const { return ecc::to_record(c); }
    Result<json::Record> operator()(const file::Config& c) const { return file::to_record(c); }
    Result<json::Record> operator()(const tpm2::Config& c) const { return tpm2::to_record(c); }
  };
  return std::visit(Visitor{}, config);
}

}  // namespace tarnwick
