// A signed update manifest that offers no newer version: what
// tavro-signal-dev serves at /updates/latest.json, so that a local run's
// updater gets an answer it can verify without the product's site. The key
// is made for each manifest and never stored; the program reads its public
// half from TAVRO_UPDATE_PUBKEY.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::signal_dev {

struct UpdateManifest {
  std::string body;        // {"version":"…","signature":"…"}
  std::string public_key;  // Ed25519, 64 hexadecimal digits
};

// `version`: digits and dots only, so that its canonical form is plain.
base::Result<UpdateManifest> make_update_manifest(std::string_view version);

}  // namespace tavro::signal_dev
