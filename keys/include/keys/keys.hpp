#pragma once

// The whole key layer.
#include "keys/ecc608.hpp"
#include "keys/ecc_compact.hpp"
#include "keys/ed25519.hpp"
#include "keys/error.hpp"
#include "keys/key_tag.hpp"
#include "keys/keypair.hpp"
#include "keys/public_key.hpp"
#include "keys/secret.hpp"
#include "keys/shared_secret.hpp"
