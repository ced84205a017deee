/*
 * Drives the updater end to end against a local HTTPS server. The fixture seals a bundle, packs
 * it, signs a manifest offering it and publishes both; updater_pass then has to verify, download
 * and stage it, and install_staged swaps it in for the running bundle. Tests share state through a
 * temporary home, environment overrides for the manifest address and keys, and the stage folder.
 * An offer must be published before a pass, and a version staged before an install has work to do.
 * The last tests cover the local development server's manifest and stopping the updater's thread.
 */
#include "app/update/update.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/http.h"
#include "app/paths.h"
#include "app/process.h"
#include "app/testing/signing.h"
#include "app/testing/temp_home.h"
#include "app/update/macos.h"
#include "app/update/manifest.h"
#include "app/update/seal.h"
#include "base/log.h"
#include "base/testing/threads.h"
#include "base/settings.h"
#include "core/urls.h"
#include "tests/signal_dev/server.h"
#include "tests/signal_dev/update_manifest.h"
#include "tests/update_server/update_server.h"

namespace tavro::update {
namespace {

namespace fs = std::filesystem;

// Missing parent folders are made and an old file is replaced. The unnamed stream closes at the
// end of its statement, so the bytes are on file before the mode is set, even when that mode
// forbids writing.
void write(const fs::path& p, std::string_view bytes, unsigned mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(p, static_cast<fs::perms>(mode));
}

// A missing file gives a text that no test expects as content, so a comparison fails readably and
// a polling test can simply read again.
std::string read(const fs::path& p) { return paths::read_file(p).value_or("<missing>"); }

// Without a shell: the test's paths hold a quote.
int run(const std::vector<std::string>& argv) { return process::run(argv).value_or(-1); }

std::string sha256(std::string_view bytes) {
  http::Sha256 s;
  s.update(bytes);
  return s.hex();
}

// A bundle whose main program records that it ran, and which version it is.
void make_bundle(const fs::path& app, const std::string& version, const fs::path& marker) {
  // The marker path is quoted because it holds a space and an apostrophe; unquoted, the shell
  // would split it. The mode lets the installed program really be started.
  write(app / kMainExecutable, fmt::format("#!/bin/sh\necho {} > \"{}\"\n", version, marker.string()), 0755);
  write(app / "Contents/MacOS/libtavro_sck.so", "library " + version);
  // Written without the execute bit on purpose: the staging test expects the updater to add it.
  write(app / kAudioExecutable, "#!/bin/sh\n", 0644);
}

// A minimal ustar writer, to make archives with members tar itself would
// never produce.
struct Member {
  std::string name;
  char type = '0';  // '0' file, '2' symlink, '3' char device, '5' folder, '6' fifo
  std::string data;
  // The target of a symlink; tar_bytes writes it for other types too, where it is normally empty.
  std::string link;
  unsigned mode = 0644;
};

// Each member becomes a 512-byte header, followed for a file by its data padded to a whole block.
// Names are written as given, with no check, so a test can make absolute or climbing paths.
std::string tar_bytes(const std::vector<Member>& members) {
  std::string out;
  for (const auto& m : members) {
    std::string h(512, '\0');
    // Overwrites exactly as many bytes as it inserts, so the header stays 512 bytes long and no
    // field shifts. A short value leaves NULs behind it: "readme" in the name field fills 6 bytes
    // and keeps 94 zeros.
    auto put = [&](std::size_t at, std::size_t len, const std::string& v) { h.replace(at, std::min(len, v.size()), v.substr(0, len)); };
    put(0, 100, m.name);
    put(100, 8, fmt::format("{:07o}", m.mode));
    put(108, 8, "0000000");
    put(116, 8, "0000000");
    // Eleven octal digits, with the twelfth byte left NUL; one byte of data gives 00000000001.
    // Other types must say 0, because no data block follows their header and a reader would skip
    // into the next one.
    put(124, 12, fmt::format("{:011o}", m.type == '0' ? m.data.size() : 0));
    put(136, 12, "00000000000");
    // The checksum is defined with its own field counted as eight spaces, so these must be in
    // place before the sum is taken.
    put(148, 8, "        ");
    h[156] = m.type;
    put(157, 100, m.link);
    // The literal is split because "\000" would be read as a single octal escape. The explicit
    // length of 8 keeps the NUL inside the string.
    put(257, 8, std::string("ustar\0" "00", 8));
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    put(148, 8, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
    out += h;
    if (m.type == '0') {
      out += m.data;
      // The outer modulo turns a full block's padding into none: 1 byte of data gets 511 zeros,
      // 512 bytes get 0 rather than 512.
      out += std::string((512 - m.data.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks mark the end of a tar archive.
  out += std::string(1024, '\0');
  return out;
}

std::string gzip(const fs::path& work, const std::string& raw) {
  write(work / "raw.tar", raw);
  // gzip replaces raw.tar with raw.tar.gz, so just the second file is left to remove. The options
  // leave the name and time out of the output and overwrite an older result.
  EXPECT_EQ(run({"/usr/bin/gzip", "-nf", (work / "raw.tar").string()}), 0);
  auto bytes = read(work / "raw.tar.gz");
  fs::remove(work / "raw.tar.gz");
  return bytes;
}

std::string tar_folder(const fs::path& work, const fs::path& folder, const std::string& member) {
  auto out = work / "made.tar.gz";
  // With -C the member names start at the bundle itself, not at the test's folder, which is the
  // layout the updater looks for.
  EXPECT_EQ(run({"/usr/bin/tar", "-czf", out.string(), "-C", folder.string(), member}), 0);
  auto bytes = read(out);
  fs::remove(out);
  return bytes;
}

// Snapshot of a folder: every file's path and contents.
std::map<std::string, std::string> contents(const fs::path& root) {
  // Keys are relative to the root and sorted, so snapshots compare equal whatever order the walk
  // takes. Empty folders and file modes leave no trace here.
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[e.path().lexically_relative(root).string()] = read(e.path());
  return out;
}

using EnvVar = testing::ScopedEnv;

TEST(UpdateHelpersTest, Versions) {
  struct Case {
    const char* text;
    Version v;
  };
  // Runs of digits are the parts and whatever stands between them separates: "1..2-rc3" gives 1,
  // 2, 3. Missing parts are 0, a fourth is ignored, and a number too big to hold counts as 0
  // without shifting the others.
  for (const Case& c : {Case{"0.8.0", {0, 8, 0}}, Case{"v1.2", {1, 2, 0}}, Case{"1..2-rc3", {1, 2, 3}},
                        Case{"99999999999.1.2", {0, 1, 2}}, Case{"", {0, 0, 0}}, Case{"1.2.3.4", {1, 2, 3}}})
    EXPECT_EQ(parse_version(c.text), c.v) << c.text;
  // Parts compare as numbers; as text, "0.10.0" would sort before "0.8.0".
  EXPECT_GT(parse_version("0.10.0"), parse_version("0.8.0"));
  EXPECT_GT(parse_version("1"), parse_version("0.8.0"));
  EXPECT_EQ(parse_version("0.8"), parse_version("0.8.0"));
}

TEST(UpdateHelpersTest, BundlePaths) {
  EXPECT_EQ(enclosing_app("/opt/Tavro.app/Contents/MacOS/tavro"), fs::path("/opt/Tavro.app"));
  // The nearest enclosing bundle wins when one lies inside another.
  EXPECT_EQ(enclosing_app("/x/A.app/B.app/c"), fs::path("/x/A.app/B.app"));
  // A folder called just ".app" has no name before the suffix and is not a bundle.
  EXPECT_FALSE(enclosing_app("/opt/.app/tavro"));
  EXPECT_FALSE(enclosing_app("/usr/bin/tavro"));
  EXPECT_FALSE(enclosing_app("/opt/app/x.apps/tavro"));

  testing::TempHome home;
  auto dir = home.path() / "x";
  fs::create_directories(dir / "Other.app");
  // A plain file with the suffix must not be picked, whichever entry the folder walk meets first.
  write(dir / "File.app", "not a folder");
  EXPECT_EQ(find_app_bundle(dir), dir / "Other.app");
  // Once both exist, Tavro.app is preferred over any other bundle name.
  fs::create_directories(dir / "Tavro.app");
  EXPECT_EQ(find_app_bundle(dir), dir / "Tavro.app");
  EXPECT_FALSE(find_app_bundle(home.path() / "none"));
}

TEST(UpdateHelpersTest, StagedVersionNeedsItsBundle) {
  testing::TempHome home;
  ASSERT_EQ(stage_dir(), home.path() / ".cache/tavro/update");
  EXPECT_FALSE(newer_update_staged());
  // The blank and the newline around the number are trimmed when it is read back.
  write(*stage_dir() / "version", " 0.9.0\n");
  EXPECT_EQ(staged_version(), "0.9.0");
  // A version file alone is not enough: without the bundle there would be nothing to install.
  EXPECT_FALSE(newer_update_staged());
  fs::create_directories(*stage_dir() / "Tavro.app");
  EXPECT_TRUE(newer_update_staged());
  write(*stage_dir() / "version", "0.8.0");
  EXPECT_FALSE(newer_update_staged());
  // Clearing empties the stage but keeps the folder, which is_empty needs in order not to throw.
  clear_stage();
  EXPECT_TRUE(fs::is_empty(*stage_dir()));
  ::unsetenv("HOME");
  EXPECT_FALSE(stage_dir());
}

// Sets up an installed, sealed 0.8.0 and a server ready to offer more. The manifest and the
// bundles are signed with different keys, so a test can break one check while the other still
// passes.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = home_.path() / "it's here";  // a quote in every path: the delayed removal must cope
    // The certificate names the loopback address and is written out as the trusted root, so the
    // updater's https requests to the test server verify.
    auto tls = signal_dev::make_self_signed({"127.0.0.1"}).value();
    write(home_.path() / "ca.pem", tls.cert_pem);
    ca_.emplace("SSL_CERT_FILE", (home_.path() / "ca.pem").string());
    keys_.emplace("TAVRO_UPDATE_PUBKEY", manifest_key_.public_hex());
    // The server must be running before the manifest address is set, since the address comes from
    // it.
    server_ = update_server::UpdateServer::start(tls);
    url_.emplace("TAVRO_UPDATE_URL", server_->base_url() + "/updates/latest.json");

    installed_ = root_ / "apps/Tavro.app";
    make_bundle(installed_, "0.8.0", root_ / "ran");
    ASSERT_TRUE(seal::seal_bundle(installed_, std::string(base::settings::kBundleId), seal_key_.private_key()));
    // Taken after sealing, so it is the exact state that a refused or failed update must leave.
    before_ = contents(installed_);
  }

  fs::path running_exe() const { return installed_ / kMainExecutable; }

  // A sealed new version, its archive and the signed manifest offering it.
  std::string new_archive(const testing::TestKey& sealer, const std::string& version = "0.9.0",
                          const std::string& name = "Tavro.app") {
    auto folder = root_ / "build" / version;
    // The same version may be built twice in one test with different sealers; files from the first
    // build must not end up in the second archive.
    fs::remove_all(folder);
    make_bundle(folder / name, version, root_ / "ran");
    EXPECT_TRUE(seal::seal_bundle(folder / name, std::string(base::settings::kBundleId), sealer.private_key()));
    return tar_folder(root_, folder, name);
  }

  // Publishes the archive and a manifest signed over its canonical form. The document is returned
  // so that a test can alter it, with or without signing again, and publish it in place of this
  // one.
  nlohmann::ordered_json offer(const std::string& archive, const std::string& version = "0.9.0",
             std::optional<std::string> digest = std::nullopt, std::string scheme_url = "") {
    server_->set("/dl/Tavro.app.tar.gz", {200, archive});
    nlohmann::ordered_json doc;
    doc["version"] = version;
    // An empty scheme_url means the server's own address. The digest is optional instead, so that
    // an empty digest can be sent as such and still differs from one left to be computed.
    doc["macos_app"] = {{"url", scheme_url.empty() ? server_->base_url() + "/dl/Tavro.app.tar.gz" : scheme_url},
                        {"sha256", digest.value_or(sha256(archive))}};
    doc["signature"] = manifest_key_.sign_hex(manifest::write_compact(manifest::canonical(doc, true)));
    server_->set("/updates/latest.json", {200, doc.dump()});
    return doc;
  }

  // Real install steps, except that the running program is the fixture's bundle and exiting just
  // sets a flag. Without these the install would act on the test binary and end the test process.
  macos::InstallHooks hooks() {
    auto h = macos::default_hooks();
    h.current_exe = [this]() -> std::expected<fs::path, std::string> { return running_exe(); };
    h.exit = [this] { exited_ = true; };
    return h;
  }

  // Declared first and so destroyed last: the folder outlives the server and the overrides that
  // point into it.
  testing::TempHome home_;
  fs::path root_;
  // Optional so that a test can emplace a new value; the held override is destroyed before the
  // next one is made.
  std::optional<EnvVar> ca_, keys_, url_;
  testing::TestKey manifest_key_, seal_key_;
  std::unique_ptr<update_server::UpdateServer> server_;
  fs::path installed_;
  std::map<std::string, std::string> before_;
  bool exited_ = false;
};

// The condition is tried before the clock, so one that already holds returns without sleeping.
// Used for what the started program and the delayed removal do in their own time.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(UpdaterTest, StagesInstallsAndStartsTheNewVersion) {
  offer(new_archive(seal_key_));
  base::log::Capture log;
  ASSERT_TRUE(updater_pass(running_exe()));
  EXPECT_EQ(log.count("update 0.9.0 staged; titlebar will show Atualizar"), 1u);
  EXPECT_TRUE(newer_update_staged());
  // make_bundle packed this file with mode 0644, so the bit can only come from staging.
  EXPECT_EQ(fs::status(*stage_dir() / "Tavro.app" / kAudioExecutable).permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_FALSE(fs::exists(*stage_dir() / "extract"));
  EXPECT_FALSE(fs::exists(*stage_dir() / "Tavro.app.tar.gz"));

  // A second pass finds it staged and downloads nothing.
  auto downloads = [&] { return std::ranges::count(server_->requests(), std::string("GET /dl/Tavro.app.tar.gz")); };
  ASSERT_TRUE(updater_pass(running_exe()));
  EXPECT_EQ(log.count("update 0.9.0 already staged"), 1u);
  // Still the one download of the first pass.
  EXPECT_EQ(downloads(), 1);

  macos::install_staged(hooks());
  EXPECT_TRUE(exited_);
  // A file other than the main program shows that the whole bundle was replaced.
  EXPECT_EQ(read(installed_ / "Contents/MacOS/libtavro_sck.so"), "library 0.9.0");
  EXPECT_TRUE(seal::verify(installed_));
  EXPECT_TRUE(fs::is_empty(*stage_dir()));
  EXPECT_FALSE(fs::exists(installed_.parent_path() / "Tavro.app.new"));
  // The new program is the one started, and the backup goes away after it.
  EXPECT_TRUE(wait_for([&] { return read(root_ / "ran") == "0.9.0\n"; }, std::chrono::seconds(10)));
  EXPECT_TRUE(wait_for([&] { return !fs::exists(installed_.parent_path() / "Tavro.app.bak"); }, std::chrono::seconds(10)));
}

TEST_F(UpdaterTest, NotNewerEmptiesTheStageQuietly) {
  // Something to clear, since an empty stage would pass the check below without any work.
  write(*stage_dir() / "leftover", "x");
  // The text is no archive; the request count below shows that it is never fetched.
  offer("unused", "0.8.0");
  base::log::Capture log;
  ASSERT_TRUE(updater_pass(running_exe()));
  EXPECT_TRUE(fs::is_empty(*stage_dir()));
  EXPECT_EQ(log.lines().size(), 0u);
  EXPECT_EQ(std::ranges::count(server_->requests(), std::string("GET /dl/Tavro.app.tar.gz")), 0);
}

TEST_F(UpdaterTest, AnyBundleNameAndTheOlderAssetFieldAreStaged) {
  auto doc = offer(new_archive(seal_key_, "0.10.0", "Other.app"), "0.10.0");
  // The asset moves to the field name "macos". That changes the signed content, so the manifest is
  // signed again and published over the first.
  doc["macos"] = doc["macos_app"];
  doc.erase("macos_app");
  doc["signature"] = manifest_key_.sign_hex(manifest::write_compact(manifest::canonical(doc, true)));
  server_->set("/updates/latest.json", {200, doc.dump()});
  auto pass = updater_pass(running_exe());
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_TRUE(staged_app_exists());
  // The version is stored as the bare text, with no newline.
  EXPECT_EQ(read(*stage_dir() / "version"), "0.10.0");
  EXPECT_TRUE(newer_update_staged());
}

TEST_F(UpdaterTest, RefusalsLeaveTheRunningBundleAndTheStageAlone) {
  testing::TestKey stranger;
  auto good = new_archive(seal_key_);
  // Returns a setup step that publishes a valid offer, then changes the document and leaves the
  // old signature in it. The change is captured by value because the step runs long after this
  // call has returned.
  auto tampered_manifest = [&](auto change) {
    return [&, change] {
      auto doc = offer(good);
      change(doc);
      server_->set("/updates/latest.json", {200, doc.dump()});
    };
  };
  auto archive_of = [&](std::vector<Member> members) { return gzip(root_, tar_bytes(members)); };
  auto unsealed = [&] {
    auto folder = root_ / "build/unsealed";
    make_bundle(folder / "Tavro.app", "0.9.0", root_ / "ran");
    return tar_folder(root_, folder, "Tavro.app");
  };
  auto changed_after_sealing = [&] {
    auto folder = root_ / "build/changed";
    make_bundle(folder / "Tavro.app", "0.9.0", root_ / "ran");
    EXPECT_TRUE(seal::seal_bundle(folder / "Tavro.app", std::string(base::settings::kBundleId), seal_key_.private_key()));
    // Written after the seal was made, so the file no longer matches what was sealed.
    write(folder / "Tavro.app/Contents/MacOS/libtavro_sck.so", "evil");
    return tar_folder(root_, folder, "Tavro.app");
  };
  manifest::Key not_point{};
  // A point encoding with y = 2 has no matching x on the curve, so decoding the key fails before
  // any signature is compared.
  not_point[0] = 2;

  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error;  // the start of the logged text
  };
  // The steps are stored here and run in the loop below: all of them publish to the same two
  // server paths, so each must run right before its own pass.
  std::vector<Case> cases = {
      {"manifest changed after signing", tampered_manifest([](auto& d) { d["version"] = "0.9.1"; }),
       "manifest signature mismatch"},
      {"manifest re-ordered, then changed",
       tampered_manifest([](auto& d) {
         // Erasing and adding again moves the field to the end of the ordered document, so order
         // and content both differ from what was signed.
         auto v = d["macos_app"];
         d.erase("macos_app");
         v["url"] = "https://127.0.0.1:1/other.tar.gz";
         d["macos_app"] = v;
       }),
       "manifest signature mismatch"},
      {"manifest by another key", [&] { offer(good); keys_.emplace("TAVRO_UPDATE_PUBKEY", stranger.public_hex()); },
       "manifest signature mismatch"},
      {"key not a curve point",
       [&] {
         offer(good);
         // The bad key comes first and a good one second: the bad one ends the check with an error
         // instead of being skipped.
         keys_.emplace("TAVRO_UPDATE_PUBKEY", testing::TestKey::hex(not_point) + " " + manifest_key_.public_hex());
       },
       "signature error: Cannot decompress Edwards point"},
      {"sha256 mismatch", [&] { offer(good, "0.9.0", std::string(64, 'a')); }, "sha256 mismatch " + sha256(good)},
      {"empty sha256", [&] { offer(good, "0.9.0", ""); }, "update asset has no sha256"},
      {"plain http asset", [&] { offer(good, "0.9.0", std::nullopt, "http://127.0.0.1:1/T.tar.gz"); },
       "update asset must be fetched over https"},
      {"not gzip", [&] { offer("<html>error</html>"); }, "macos update must be Tavro.app.tar.gz"},
      {"bundle linked to the home folder",
       [&] { offer(archive_of({{"Tavro.app", '2', "", home_.path().string()}})); },
       "unsafe archive member Tavro.app: link leaves the archive"},
      {"relative link climbing out",
       [&] {
         // Seen from inside Tavro.app, the first ".." reaches the archive's top and the second
         // already leaves it.
         offer(archive_of({{"Tavro.app/", '5'}, {"Tavro.app/x", '2', "", "../../../../.."}}));
       },
       "unsafe archive member Tavro.app/x: link leaves the archive"},
      {"absolute member", [&] { offer(archive_of({{"/tmp/evil", '0', "x"}})); }, "unsafe archive member /tmp/evil"},
      {"climbing member", [&] { offer(archive_of({{"Tavro.app/../../evil", '0', "x"}})); },
       "unsafe archive member Tavro.app/../../evil"},
      {"fifo", [&] { offer(archive_of({{"Tavro.app/", '5'}, {"Tavro.app/p", '6'}})); },
       "unsafe archive member Tavro.app/p: not a file or folder"},
      // Refused by tar itself without the right to make devices, else by the member check.
      {"device", [&] { offer(archive_of({{"Tavro.app/", '5'}, {"Tavro.app/d", '3'}})); }, ""},
      // tar drops the bit when it extracts without the archive's permissions,
      // or the member check refuses it: either way nothing is staged.
      {"setuid", [&] { offer(archive_of({{"Tavro.app/", '5'}, {"Tavro.app/s", '0', "x", "", 04755}})); }, ""},
      {"no bundle", [&] { offer(archive_of({{"readme", '0', "x"}})); }, "tarball has no Tavro.app"},
      {"only a Windows asset",
       [&] {
         // Signed again after the change, so the signature passes and the refusal comes from the
         // asset lookup.
         auto doc = offer(good);
         doc["windows_zip"] = doc["macos_app"];
         doc.erase("macos_app");
         doc["signature"] = manifest_key_.sign_hex(manifest::write_compact(manifest::canonical(doc, true)));
         server_->set("/updates/latest.json", {200, doc.dump()});
       },
       "no asset for this os"},
      {"sealed by another key", [&] { offer(new_archive(stranger)); },
       "incoming app is signed with a different certificate; refusing update"},
      {"not sealed", [&] { offer(unsealed()); }, "code seal of "},
      {"changed after sealing", [&] { offer(changed_after_sealing()); }, "code seal of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty stage and the right key; otherwise the stranger's key set by
    // one case would make the later ones fail for the wrong reason.
    clear_stage();
    keys_.emplace("TAVRO_UPDATE_PUBKEY", manifest_key_.public_hex());
    c.setup();
    base::log::Capture log;
    auto pass = updater_pass(running_exe());
    // Stops the test on an unexpected success, because error() may not be read then.
    ASSERT_FALSE(pass);
    // An empty text marks the cases where the refusing step depends on the system; for those just
    // the outcome is checked.
    if (!c.error.empty()) {
      EXPECT_TRUE(pass.error().starts_with(c.error)) << pass.error();
    }
    EXPECT_FALSE(staged_app_exists());
    EXPECT_FALSE(newer_update_staged());
    EXPECT_FALSE(fs::exists(home_.path() / "evil"));
    EXPECT_FALSE(fs::exists("/tmp/evil"));
    EXPECT_EQ(contents(installed_), before_);
  }
}

TEST_F(UpdaterTest, AFailedInstallPutsTheRunningBundleBack) {
  offer(new_archive(seal_key_));
  ASSERT_TRUE(updater_pass(running_exe()));
  auto h = hooks();
  int renames = 0;
  // Fails the second rename only, the one that puts the new bundle in place. The first goes
  // through, and so do later ones, which lets the old bundle be moved back.
  h.rename = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
    if (++renames == 2) {
      // The failure is reported through ec alone and nothing is moved, as with a real rename
      // error.
      ec = std::make_error_code(std::errc::io_error);
      return;
    }
    fs::rename(from, to, ec);
  };
  base::log::Capture log;
  macos::install_staged(h);
  EXPECT_EQ(log.count("update apply failed: could not install new app: "), 1u);
  EXPECT_FALSE(exited_);
  EXPECT_EQ(contents(installed_), before_);
  EXPECT_FALSE(fs::exists(installed_.parent_path() / "Tavro.app.new"));
  // The stage survives a failed install, so it can be tried again.
  EXPECT_TRUE(newer_update_staged());

  // The stage is the user's to write: a bundle changed there is refused.
  write(*stage_dir() / "Tavro.app/Contents/MacOS/libtavro_sck.so", "evil");
  // Fresh hooks with a working rename, so the refusal can only come from the seal.
  macos::install_staged(hooks());
  EXPECT_EQ(log.count("update apply failed: code seal of "), 1u);
  EXPECT_EQ(contents(installed_), before_);

  // Not newer: nothing happens, nothing is logged.
  write(*stage_dir() / "version", "0.8.0");
  // Counted beforehand because the capture still holds the lines of the two failed installs.
  auto lines = log.lines().size();
  macos::install_staged(hooks());
  EXPECT_EQ(log.lines().size(), lines);
}

TEST_F(UpdaterTest, SignerCheck) {
  auto other = root_ / "other/Tavro.app";
  make_bundle(other, "0.9.0", root_ / "ran");
  // Unsealed running program: any properly sealed bundle is let in.
  ASSERT_TRUE(seal::seal_bundle(other, std::string(base::settings::kBundleId), testing::TestKey().private_key()));
  EXPECT_TRUE(macos::check_same_signer(root_ / "nowhere.app", other));
  // The bundle is properly sealed, but with a throwaway key that differs from the installed one's.
  EXPECT_EQ(macos::check_same_signer(installed_, other).error(),
            "incoming app is signed with a different certificate; refusing update");
  // Now the key matches and the identifier does not, which is refused with a different message.
  ASSERT_TRUE(seal::seal_bundle(other, "some.other.id", seal_key_.private_key()));
  EXPECT_TRUE(macos::check_same_signer(installed_, other).error().starts_with("incoming app is not stable-signed"));
  // The hash is taken from between the quotes and lowercased; without a closing quote, as in the
  // next check, there is no result.
  EXPECT_EQ(macos::certificate_root("x certificate root = H\"AbC\" y"), "abc");
  EXPECT_FALSE(macos::certificate_root("certificate root = H\"abc"));
}

// What tavro-signal-dev serves to a local run: a manifest the updater
// verifies and finds nothing newer in, so the pass ends without a word.
TEST(UpdaterLocalRunTest, TheLocalServersManifestVerifiesAndOffersNothing) {
  testing::TempHome home;
  auto manifest = signal_dev::make_update_manifest(base::settings::kAppVersion);
  ASSERT_TRUE(manifest) << manifest.error().chain();
  // A version holding a quote is refused when the manifest is made.
  EXPECT_FALSE(signal_dev::make_update_manifest("1.0\"x"));
  signal_dev::ServerOptions opt;
  opt.update_manifest = manifest->body;
  auto server = signal_dev::Server::start(opt);
  ASSERT_TRUE(server) << server.error().chain();
  EnvVar key("TAVRO_UPDATE_PUBKEY", manifest->public_key);
  EnvVar url("TAVRO_UPDATE_URL", core::urls::watch_origin((*server)->base_url()) + "/updates/latest.json");
  // Checked by itself first, so that the silence of run_updater below can be put down to there
  // being nothing newer.
  auto verified = manifest::fetch_verified();
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->version, base::settings::kAppVersion);
  base::log::Capture log;
  run_updater();
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

// The updater's thread belongs to its window: releasing it stops a pass that
// waits on a server which never answers, and joins it - no "tavro-upd" is
// left behind and no warning is written for a pass cut short.
TEST(UpdaterThreadTest, ReleaseStopsAStalledPassAndJoinsIt) {
  const auto updater_threads = [] { return base::testing::threads_named("tavro-upd"); };
  testing::TempHome home;
  // A listener that never accepts: the kernel completes the connection and
  // the request waits for an answer that never comes.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  // The port stays 0, which lets the kernel choose a free one; getsockname reads it back for the
  // address below.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  EnvVar url("TAVRO_UPDATE_URL", fmt::format("http://127.0.0.1:{}/updates/latest.json", ntohs(addr.sin_port)));

  base::log::Capture log;
  std::chrono::steady_clock::time_point released;
  {
    // Leaving this block is the release: the jthread's destructor requests a stop and then joins.
    // The override and the capture are declared outside, so they outlive the thread.
    std::jthread pass = spawn_updater();
    ASSERT_TRUE(pass.joinable());
    ASSERT_EQ(base::testing::settled(updater_threads, 1u), 1u);
    // Gives the pass time to connect and block on the answer, so that the stop meets a waiting
    // request.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Taken last in the block, so the measured time is the stop and the join.
    released = std::chrono::steady_clock::now();
  }
  // The manifest request alone would have waited 8 s; only the release is
  // timed, the start takes what a busy machine gives it.
  EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(6));
  EXPECT_EQ(base::testing::settled(updater_threads, 0u), 0u);
  EXPECT_EQ(log.count("update prefetch: "), 0u);
  ::close(fd);
}

}  // namespace
}  // namespace tavro::update
