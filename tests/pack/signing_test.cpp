// keygen, sign and verify --key as the packer runs them: a signed one file
// runs, lists and extracts as the unsigned one did; every bad input is one
// line, exit 1, with every file left as it was; and the keys and
// signatures are minisign's, checked against the real minisign both ways.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "harness.h"
#include "pack/sign/signature_block.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

// The prefix every error line of the packer starts with; the bad-input cases check that the single
// stderr line begins with it.
constexpr std::string_view kErrorPrefix = "morvex-pack: error: ";
// Fixed path of the minisign binary; the Minisign tests run it through sh and skip themselves when
// it is not there.
const char* const kMinisign = "/usr/bin/minisign";

// Only asks whether the file can be executed by this process; it does not run it or check that it
// is minisign.
bool haveMinisign() { return ::access(kMinisign, X_OK) == 0; }

// Every regular file below `dir`, with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keyed by full path, so comparing two snapshots with == catches a regular file that was added,
  // removed or rewritten, whatever order the directory walk visits them in.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Only regular files are recorded; directories and permission bits are not part of the
    // snapshot.
    if (entry.is_regular_file()) files[entry.path().string()] = readFile(entry.path());
  }
  return files;
}

// Reads the key id from the first line of a minisign public key file, in the form minisign writes
// it.
std::string keyIdOf(const fs::path& pub) {
  const std::string text = readFile(pub);
  const std::string prefix = "untrusted comment: minisign public key ";
  // A non-fatal check: a file without the prefix still returns whatever sits at those offsets, and
  // the test goes on with a wrong id.
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  // The 16 characters right after the prefix, which is the key id as minisign prints it in hex.
  return text.substr(prefix.size(), 16);
}

// Runs `command` through sh in a session of its own, with no terminal, so
// that minisign reads its password from the pipe the command gives it.
RunResult shell(const std::string& command, const fs::path& directory) {
  RunOptions options;
  options.workingDirectory = directory;
  // setsid -w waits for the child and passes its exit status back, so the RunResult is minisign's,
  // not setsid's.
  return run("/usr/bin/setsid", {"-w", "/bin/sh", "-c", command}, options);
}

// The keys the tests use, each made the first time a test of this process
// asks for it: the sealed one's scrypt costs seconds and a GiB.
class SuiteKeys {
 public:
  // The password file is written by the constructor, so it exists before any sealed key is made
  // from it.
  const fs::path& password() const { return password_; }
  // .key and .pub, the key sealed with the password "correct horse".
  const fs::path& sealed() { return made(sealed_, {"--password-file", password_}); }
  // Made without a password, so tests can sign with it without a password file.
  const fs::path& clear() { return made(clear_, {"--no-password"}); }
  // A second unencrypted key, used where a signature must be by a key other than the clear one.
  const fs::path& other() { return made(other_, {"--no-password"}); }

  // Runs once per process, from suiteKeys(); the trailing newline checks that the packer reads
  // only the first line as the password.
  SuiteKeys() { writeFile(password_, "correct horse\n"); }

 private:
  // Runs keygen only when name.pub is missing, so each key pair is made once and later calls
  // return the same path; a failed keygen is reported but the path is returned anyway.
  const fs::path& made(const fs::path& name, const std::vector<std::string>& options) {
    if (!isPresent(name.string() + ".pub")) {
      // keygen writes name.key and name.pub from the base name given with -o.
      std::vector<std::string> command = {"keygen", "-o", name};
      command.insert(command.end(), options.begin(), options.end());
      const RunResult r = runPacker(command);
      EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    return name;
  }
  // Declared before the paths below, because members are initialised in declaration order and each
  // path is built from dir_.
  ScratchDir dir_;
  fs::path password_ = dir_ / "password";
  fs::path sealed_ = dir_ / "sealed";
  fs::path clear_ = dir_ / "clear";
  fs::path other_ = dir_ / "other";
};

// A function-local static, built on first call and shared by every test in the process, so the
// expensive sealed key is made at most once.
SuiteKeys& suiteKeys() {
  static SuiteKeys keys;
  return keys;
}

// Key pairs are named by their base path; these give the secret and public file of that pair.
std::string keyFile(const fs::path& name) { return name.string() + ".key"; }
std::string pubFile(const fs::path& name) { return name.string() + ".pub"; }

// A one file of a small tree, and a copy of it to be signed.
void makeOneFile(const ScratchDir& scratch, const std::string& name = "app.run") {
  // The script echoes its arguments and exits 3, so a run can show that arguments, output and exit
  // status pass through the launcher unchanged.
  scratch.file("app/run", "#!/bin/sh\necho \"hello $*\"\nexit 3\n", 0755);
  scratch.file("app/share/notes.txt", "some notes\n");
  // Product and version end up in the trusted comment, where the verify and minisign checks look
  // for "product:Tool" and "version:1.4".
  const RunResult r = runPacker(
      {"build", scratch / "app", "-o", scratch / name, "--product", "Tool", "--version", "1.4"});
  // A fatal assertion only returns from this helper; callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test too.
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// `extra` is appended after the key, for options such as --detached or --password-file.
void signWith(const fs::path& key, const fs::path& file, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"sign", file, "--key", keyFile(key)};
  args.insert(args.end(), extra.begin(), extra.end());
  const RunResult r = runPacker(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A successful sign is expected to be silent on stderr.
  EXPECT_EQ(r.err, "");
}

TEST(Signing, ASignedOneFileRunsListsAndExtractsAsTheUnsignedOne) {
  ScratchDir scratch;
  ASSERT_NO_FATAL_FAILURE(makeOneFile(scratch));
  // An unsigned copy kept for comparison: every later check holds the signed file to what this
  // copy does.
  fs::copy_file(scratch / "app.run", scratch / "unsigned.run");
  ASSERT_NO_FATAL_FAILURE(signWith(suiteKeys().clear(), scratch / "app.run"));
  const std::string unsignedBytes = readFile(scratch / "unsigned.run");
  const std::string signedBytes = readFile(scratch / "app.run");
  // The unsigned file's bytes, then the block.
  ASSERT_GT(signedBytes.size(), unsignedBytes.size());
  // Signing appends: the signed file starts with every byte of the unsigned one.
  EXPECT_EQ(signedBytes.substr(0, unsignedBytes.size()), unsignedBytes);
  // Signing rewrites the file but must keep its mode, or the one file would stop being executable.
  EXPECT_EQ(fs::status(scratch / "app.run").permissions(),
            fs::status(scratch / "unsigned.run").permissions());

  const RunResult a = run(scratch / "app.run", {"x", "y"});
  const RunResult b = run(scratch / "unsigned.run", {"x", "y"});
  EXPECT_EQ(a.exitCode, 3);
  EXPECT_EQ(a.out, "hello x y\n");
  EXPECT_EQ(a.exitCode, b.exitCode);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.err, b.err);

  const std::string id = keyIdOf(pubFile(suiteKeys().clear()));
  const RunResult listed = runPacker({"list", scratch / "app.run"});
  const RunResult listedBefore = runPacker({"list", scratch / "unsigned.run"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  // Finds the single line that list adds for a signed file; the key id must be the clear key's.
  const size_t line = listed.out.find("signed by key " + id + ", trusted comment timestamp:");
  ASSERT_NE(line, std::string::npos) << listed.out;
  std::string withoutLine = listed.out;
  // Removes that line with its newline: if it starts at 40 and its newline is at 99, 99 + 1 - 40 =
  // 60 characters go.
  withoutLine.erase(line, listed.out.find('\n', line) + 1 - line);
  // With the signature line gone, the listing must equal the unsigned file's, so signing changes
  // nothing else that list reports.
  EXPECT_EQ(withoutLine, listedBefore.out);

  const RunResult json = runPacker({"list", "--json", scratch / "app.run"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_NE(json.out.find("  \"signature\": {\"key_id\": \"" + id +
                          "\", \"trusted_comment\": \"timestamp:"),
            std::string::npos)
      << json.out;
  // In JSON an unsigned file still has the key, with null as its value.
  EXPECT_NE(runPacker({"list", "--json", scratch / "unsigned.run"}).out.find("\"signature\": null"),
            std::string::npos);

  // Both files are extracted beside themselves, into app.run.x and unsigned.run.x.
  for (const char* file : {"app.run", "unsigned.run"}) {
    const RunResult r =
        runPacker({"extract", scratch / file, "-o", scratch / (file + std::string(".x"))});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  EXPECT_EQ(listTree(scratch / "app.run.x"), listTree(scratch / "unsigned.run.x"));
  EXPECT_EQ(readFile(scratch / "app.run.x/run"), readFile(scratch / "unsigned.run.x/run"));

  const RunResult verified =
      runPacker({"verify", scratch / "app.run", "--key", pubFile(suiteKeys().clear())});
  ASSERT_EQ(verified.exitCode, 0) << verified.err;
  // Two entries: run and share/notes.txt from makeOneFile.
  EXPECT_NE(verified.out.find(": ok: launcher with a well-formed payload of 2 entries"),
            std::string::npos);
  EXPECT_NE(verified.out.find("; signature ok: by key " + id + "; trusted comment: timestamp:"),
            std::string::npos)
      << verified.out;
  // In verify's own output the trusted comment's tabs appear as the two characters backslash and
  // t, unlike minisign's output, which prints real tabs.
  EXPECT_NE(verified.out.find("\\tfile:app.run\\thashed\\tproduct:Tool\\tversion:1.4\\tbuild_id:"),
            std::string::npos)
      << verified.out;
  // Everything verify reports fits on one line.
  EXPECT_EQ(std::count(verified.out.begin(), verified.out.end(), '\n'), 1);
  // Without --key, verify still exits 0 but only names the signer and says the signature was not
  // checked.
  const RunResult unchecked = runPacker({"verify", scratch / "app.run"});
  EXPECT_EQ(unchecked.exitCode, 0);
  EXPECT_NE(unchecked.out.find("; signed by key " + id + "; trusted comment: "), std::string::npos);
  EXPECT_NE(unchecked.out.find("(not checked: no --key)\n"), std::string::npos) << unchecked.out;
  EXPECT_NE(runPacker({"verify", scratch / "unsigned.run"}).out.find("; not signed\n"),
            std::string::npos);
}

TEST(Signing, SigningAgainReplacesTheSignature) {
  ScratchDir scratch;
  ASSERT_NO_FATAL_FAILURE(makeOneFile(scratch));
  // Size before any signature, to show below that the file grows once and not twice.
  const size_t unsignedSize = fs::file_size(scratch / "app.run");
  ASSERT_NO_FATAL_FAILURE(signWith(suiteKeys().clear(), scratch / "app.run"));
  const size_t once = fs::file_size(scratch / "app.run");
  // Signing an already signed file with a different key.
  ASSERT_NO_FATAL_FAILURE(signWith(suiteKeys().other(), scratch / "app.run"));
  const std::string twice = readFile(scratch / "app.run");
  // One block, the new one: the same size as one signature by any key.
  EXPECT_EQ(twice.size(), once);
  EXPECT_GT(twice.size(), unsignedSize);
  EXPECT_EQ(
      runPacker({"verify", scratch / "app.run", "--key", pubFile(suiteKeys().other())}).exitCode,
      0);
  // The first key no longer verifies, which shows the first signature is gone rather than kept
  // beside the new one.
  const RunResult old =
      runPacker({"verify", scratch / "app.run", "--key", pubFile(suiteKeys().clear())});
  EXPECT_EQ(old.exitCode, 1);
  EXPECT_NE(old.err.find("not by the key given"), std::string::npos) << old.err;
}

TEST(Signing, DetachedLeavesTheFileAsItIsAndVerifiesBesideIt) {
  ScratchDir scratch;
  scratch.file("app/run", "#!/bin/sh\necho payload\n", 0755);
  // The payload command writes a bare payload file, which is signed only with --detached.
  ASSERT_EQ(runPacker({"payload", scratch / "app", "-o", scratch / "p.bin"}).exitCode, 0);
  const std::string before = readFile(scratch / "p.bin");
  ASSERT_NO_FATAL_FAILURE(signWith(suiteKeys().clear(), scratch / "p.bin", {"--detached"}));
  // A detached signature must leave the signed file byte for byte as it was.
  EXPECT_EQ(readFile(scratch / "p.bin"), before);
  // The signature goes into a sidecar named after the file with .minisig appended.
  EXPECT_TRUE(readFile(scratch / "p.bin.minisig").starts_with("untrusted comment: "));
  // Without --key, verify notices the sidecar and reports its key id.
  const RunResult unchecked = runPacker({"verify", scratch / "p.bin"});
  EXPECT_NE(unchecked.out.find("; p.bin.minisig beside it is by key "), std::string::npos)
      << unchecked.out;
  const RunResult r =
      runPacker({"verify", scratch / "p.bin", "--key", pubFile(suiteKeys().clear())});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // One entry: the single run script.
  EXPECT_NE(r.out.find(": ok: well-formed payload of 1 entry"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; signature in p.bin.minisig ok: by key " +
                       keyIdOf(pubFile(suiteKeys().clear())) + "; trusted comment: timestamp:"),
            std::string::npos)
      << r.out;
}

TEST(Signing, BuildSignsAsItWrites) {
  ScratchDir scratch;
  scratch.file("app/run", "#!/bin/sh\necho built\n", 0755);
  // build with --sign writes the one file already signed, using the sealed key and its password
  // file.
  const RunResult built =
      runPacker({"build", scratch / "app", "-o", scratch / "out.run", "--sign",
                 keyFile(suiteKeys().sealed()), "--password-file", suiteKeys().password()});
  ASSERT_EQ(built.exitCode, 0) << built.err;
  const RunResult verified =
      runPacker({"verify", scratch / "out.run", "--key", pubFile(suiteKeys().sealed())});
  EXPECT_EQ(verified.exitCode, 0) << verified.err;
  EXPECT_NE(verified.out.find("signature ok"), std::string::npos) << verified.out;
  // The signed output still runs as a launcher.
  EXPECT_EQ(run(scratch / "out.run", {}).out, "built\n");

  // A wrong password is found before anything is built or replaced.
  scratch.file("wrong", "horse correct\n");
  const std::string before = readFile(scratch / "out.run");
  const RunResult refused =
      runPacker({"build", scratch / "app", "-o", scratch / "out.run", "--sign",
                 keyFile(suiteKeys().sealed()), "--password-file", scratch / "wrong"});
  EXPECT_EQ(refused.exitCode, 1);
  // The refusal is a single stderr line.
  EXPECT_EQ(refused.errLines().size(), 1u) << refused.err;
  EXPECT_NE(refused.err.find("wrong password"), std::string::npos) << refused.err;
  // The earlier output is left as it was, not replaced by an unsigned or half-written one.
  EXPECT_EQ(readFile(scratch / "out.run"), before);
  // Counting entries also catches a temporary or partial output left in the directory.
  EXPECT_EQ(listDir(scratch.path()).size(), 3u);  // app, out.run, wrong
}

// ---- Bad inputs ---------------------------------------------------------------

struct BadInput {
  // Used as the test name, through the name generator of INSTANTIATE_TEST_SUITE_P, and by PrintTo.
  const char* label;
  // Makes what the case needs in the scratch directory and gives the
  // packer's arguments.
  std::function<std::vector<std::string>(const ScratchDir&)> make;
  // A substring the single error line must contain.
  const char* reason;
};

// gtest calls this to print a parameter; without it it would fall back to dumping raw bytes, since
// a std::function can't be printed.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.label; }

// The fixture for the cases below, each run through AreOneLineExitOneAndChangeNothing.
class BadInputs : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputs, AreOneLineExitOneAndChangeNothing) {
  ScratchDir scratch;
  // The setup runs before the snapshot, so the files it makes are the baseline and only the packer
  // run is judged.
  const std::vector<std::string> args = GetParam().make(scratch);
  const auto before = snapshot(scratch.path());
  const RunResult r = runPacker(args);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  // On failure nothing goes to stdout.
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(r.errLines().size(), 1u) << r.err;
  EXPECT_TRUE(r.err.starts_with(kErrorPrefix)) << r.err;
  EXPECT_NE(r.err.find(GetParam().reason), std::string::npos) << r.err;
  // Every regular file, setup files included, must be byte for byte as it was before the run.
  EXPECT_EQ(snapshot(scratch.path()), before);
}

// A copy of a suite key in the scratch directory, changed by `edit`.
std::string copiedKey(const ScratchDir& scratch, const std::string& from, const std::string& name,
                      const std::function<void(std::string&)>& edit = {}) {
  // `edit` may be empty; then the key is copied unchanged.
  std::string text = readFile(from);
  if (edit) edit(text);
  scratch.file(name, text);
  return scratch / name;
}

// Signs the one file with the clear key; the empty vector it returns is not used by callers, which
// build their own arguments.
std::vector<std::string> signedOneFile(const ScratchDir& scratch) {
  makeOneFile(scratch);
  signWith(suiteKeys().clear(), scratch / "app.run");
  return {};
}

// A payload file and its detached signature.
void signedPayloadFile(const ScratchDir& scratch) {
  scratch.file("app/run", "#!/bin/sh\necho payload\n", 0755);
  EXPECT_EQ(runPacker({"payload", scratch / "app", "-o", scratch / "p.bin"}).exitCode, 0);
  signWith(suiteKeys().clear(), scratch / "p.bin", {"--detached"});
}

void flipByteAt(const fs::path& file, size_t at) {
  std::string bytes = readFile(file);
  // Flipping the lowest bit makes the byte differ whatever its value.
  bytes[at] ^= 0x01;
  // Written back with mode 0755 so the one file stays executable.
  writeFile(file, bytes, fs::perms(0755));
}

// The signature block of `file`, its text changed by `edit` and the block
// written again whole, so that what fails is the signature.
void rewriteBlock(const fs::path& file, const std::function<void(std::string&)>& edit) {
  std::string bytes = readFile(file);
  // The last 16 bytes are the block's trailer, whose first two bytes hold the text length, low
  // byte first; with 0x9A and 0x01 there the length is 0x019A = 410.
  const size_t length = static_cast<uint8_t>(bytes[bytes.size() - 16]) |
                        static_cast<size_t>(static_cast<uint8_t>(bytes[bytes.size() - 15])) << 8;
  // The text sits right before the trailer, so it starts 16 + length bytes from the end.
  const size_t start = bytes.size() - 16 - length;
  std::string text = bytes.substr(start, length);
  edit(text);
  // The changed text is framed again with a correct length and trailer, so the packer still finds
  // a well-formed block and has to judge the signature inside it.
  const std::vector<uint8_t> block = pack::sign::encodeSignatureBlock(text);
  // Dropping everything from `start` removes the old text and trailer before the new block is
  // appended.
  bytes.resize(start);
  bytes.append(block.begin(), block.end());
  writeFile(file, bytes, fs::perms(0755));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputs,
    ::testing::Values(
        BadInput{
            "wrong_password",
            [](const ScratchDir& s) -> std::vector<std::string> {
              makeOneFile(s);
              // One letter more than the sealed key's password, so the key is found but does not
              // unseal.
              s.file("pw", "correct horses\n");
              return {
                  "sign",  s / "app.run", "--key", keyFile(suiteKeys().sealed()), "--password-file",
                  s / "pw"};
            },
            "wrong password, or a damaged secret key"},
        BadInput{
            "empty_password_file",
            [](const ScratchDir& s) -> std::vector<std::string> {
              makeOneFile(s);
              // The password must be on the first line; a later non-empty line does not count.
              s.file("pw", "\nsecond line\n");
              return {
                  "sign",  s / "app.run", "--key", keyFile(suiteKeys().sealed()), "--password-file",
                  s / "pw"};
            },
            "holds no password on its first line"},
        BadInput{"damaged_secret_key",
                 [](const ScratchDir& s) -> std::vector<std::string> {
                   makeOneFile(s);
                   const std::string key =
                       copiedKey(s, keyFile(suiteKeys().clear()), "k.key", [](std::string& t) {
                         // Toggles one character 100 bytes after the first newline, inside the
                         // key's encoded line; choosing between A and B makes sure it changes.
                         char& c = t[t.find('\n') + 100];
                         c = c == 'A' ? 'B' : 'A';
                       });
                   return {"sign", s / "app.run", "--key", key};
                 },
                 "damaged secret key"},
        BadInput{"secret_key_cut_short",
                 [](const ScratchDir& s) -> std::vector<std::string> {
                   makeOneFile(s);
                   const std::string key =
                       copiedKey(s, keyFile(suiteKeys().clear()), "k.key",
                                 [](std::string& t) { t.resize(t.size() - 9); });
                   return {"sign", s / "app.run", "--key", key};
                 },
                 "damaged secret key"},
        BadInput{"public_key_for_signing",
                 [](const ScratchDir& s) -> std::vector<std::string> {
                   makeOneFile(s);
                   // A public key given where a secret key is wanted is reported as a damaged
                   // secret key.
                   return {"sign", s / "app.run", "--key", pubFile(suiteKeys().clear())};
                 },
                 "damaged secret key"},
        BadInput{"sign_a_damaged_one_file",
                 [](const ScratchDir& s) -> std::vector<std::string> {
                   makeOneFile(s);
                   // A byte in the middle of the file is flipped, and sign refuses to put a
                   // signature on a one file that no longer checks out.
                   flipByteAt(s / "app.run", fs::file_size(s / "app.run") / 2);
                   return {"sign", s / "app.run", "--key", keyFile(suiteKeys().clear())};
                 },
                 "damaged"},
        BadInput{"sign_a_payload_file_in_place",
                 [](const ScratchDir& s) -> std::vector<std::string> {
                   s.file("app/run", "#!/bin/sh\n", 0755);
                   EXPECT_EQ(runPacker({"payload", s / "app", "-o", s / "p.bin"}).exitCode, 0);
                   // Signing a payload file in place is refused, and the error points to
                   // --detached.
                   return {"sign", s / "p.bin", "--key", keyFile(suiteKeys().clear())};
                 },
                 "sign it with --detached"},
        BadInput{"changed_after_signing",
                 [](const ScratchDir& s) -> std::vector<std::string> {
                   signedOneFile(s);
                   // Changed after signing, at a fixed offset inside the file, so verify reports
                   // the file as damaged.
                   flipByteAt(s / "app.run", 70000);
                   return {"verify", s / "app.run", "--key", pubFile(suiteKeys().clear())};
                 },
                 "damaged"},
        BadInput{"payload_file_changed_after_signing",
                 [](const ScratchDir& s) -> std::vector<std::string> {
                   signedPayloadFile(s);
                   std::string bytes = readFile(s / "p.bin");
                   // The first "payload" in the file; making its first letter uppercase changes
                   // the signed bytes without touching the sidecar.
                   const size_t at = bytes.find("payload");
                   bytes[at] = 'P';
                   writeFile(s / "p.bin", bytes);
                   return {"verify", s / "p.bin", "--key", pubFile(suiteKeys().clear())};
                 },
                 "doesn't match the contents"},
        BadInput{"trusted_comment_changed",
                 [](const ScratchDir& s)
                     -> std::
                         vector<std::string> {
                           signedOneFile(s);
                           rewriteBlock(s / "app.run", [](std::string& t) {
                             // "version:1.4" is 11 characters and so is "version:9.9", so only the
                             // trusted comment's text changes and its length stays the same.
                             t.replace(t.find("version:1.4"), 11, "version:9.9");
                           });
                           return {"verify", s / "app.run", "--key", pubFile(suiteKeys().clear())};
                         },
                 "trusted comment was changed"},
        BadInput{"signature_bytes_changed",
                 [](const ScratchDir& s)
                     -> std::
                         vector<std::string> {
                           signedOneFile(s);
                           rewriteBlock(s / "app.run", [](std::string& t) {
                             // Toggles one character 30 bytes after the first newline, inside the
                             // signature line, so the signature decodes but does not match.
                             char& c = t[t.find('\n') + 30];
                             c = c == 'A' ? 'B' : 'A';
                           });
                           return {"verify", s / "app.run", "--key", pubFile(suiteKeys().clear())};
                         },
                 "doesn't match the contents"},
        BadInput{"damaged_detached_signature",
                 [](const ScratchDir& s)
                     -> std::
                         vector<std::string> {
                           signedPayloadFile(s);
                           std::string text = readFile(s / "p.bin.minisig");
                           // A '*' is not a base64 character, so the sidecar no longer decodes and
                           // is reported as damaged rather than as a mismatch.
                           text.insert(text.find('\n') + 3, "*");
                           writeFile(s / "p.bin.minisig", text);
                           return {"verify", s / "p.bin", "--key", pubFile(suiteKeys().clear())};
                         },
                 "damaged signature"},
        BadInput{"signed_by_another_key",
                 [](const ScratchDir& s)
                     -> std::
                         vector<std::string> {
                           signedOneFile(s);
                           // A valid signature checked against the other key's public key.
                           return {"verify", s / "app.run", "--key", pubFile(suiteKeys().other())};
                         },
                 "not by the key given"},
        BadInput{"truncated_signature_block",
                 [](const ScratchDir& s)
                     -> std::
                         vector<std::string> {
                           signedOneFile(s);
                           // One byte off the end breaks the trailer, so the tail is not read as a
                           // block.
                           fs::resize_file(s / "app.run", fs::file_size(s / "app.run") - 1);
                           return {"verify", s / "app.run", "--key", pubFile(suiteKeys().clear())};
                         },
                 "that are no signature block"},
        BadInput{"truncated_signature_block_listed",
                 [](const ScratchDir& s) -> std::vector<std::string> {
                   signedOneFile(s);
                   // A larger cut; list must report it the same way as verify does.
                   fs::resize_file(s / "app.run", fs::file_size(s / "app.run") - 20);
                   return {"list", s / "app.run"};
                 },
                 "that are no signature block"},
        BadInput{"truncated_signature_block_signed",
                 [](const ScratchDir& s) -> std::vector<std::string> {
                   signedOneFile(s);
                   fs::resize_file(s / "app.run", fs::file_size(s / "app.run") - 1);
                   // sign must also refuse a file whose tail is a broken block, rather than append
                   // a second one after it.
                   return {"sign", s / "app.run", "--key", keyFile(suiteKeys().clear())};
                 },
                 "that are no signature block"},
        BadInput{"public_key_for_another_algorithm",
                 [](const ScratchDir& s) -> std::vector<std::string> {
                   signedOneFile(s);
                   // "RWQ" is the base64 of "Ed" and the id's first bits;
                   // "RWR" would be another algorithm's first byte pair.
                   const std::string pub =
                       copiedKey(s, pubFile(suiteKeys().clear()), "k.pub",
                                 [](std::string& t) { t[t.find('\n') + 2] = 'X'; });
                   return {"verify", s / "app.run", "--key", pub};
                 },
                 "another algorithm"},
        BadInput{"not_signed",
                 [](const ScratchDir& s)
                     -> std::
                         vector<std::string> {
                           makeOneFile(s);
                           // The message names the sidecar it looked for, made from the file's own
                           // name.
                           return {"verify", s / "app.run", "--key", pubFile(suiteKeys().clear())};
                         },
                 "not signed: no signature block, and no app.run.minisig beside it"},
        BadInput{"keygen_over_an_existing_key",
                 [](const ScratchDir& s) -> std::vector<std::string> {
                   // Only k.pub exists, with unrelated text; keygen still refuses, and the
                   // snapshot shows the file kept.
                   s.file("k.pub", "someone's key\n");
                   return {"keygen", "-o", s / "k", "--no-password"};
                 },
                 "k.pub: exists; give --force to replace the key pair"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Keygen, WritesTheSecretKeyForItsOwnerAloneAndReplacesOnlyWithForce) {
  ScratchDir scratch;
  const RunResult r = runPacker({"keygen", "-o", scratch / "k", "--no-password"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Exactly the two key files and nothing else, such as a temporary file.
  EXPECT_EQ(listDir(scratch.path()), (std::vector<std::string>{"k.key", "k.pub"}));
  struct stat st {};
  ASSERT_EQ(::stat((scratch / "k.key").c_str(), &st), 0);
  // Masking with 07777 keeps the set-id and sticky bits as well as the permission bits, so 0600
  // means nothing else is set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string pub = readFile(scratch / "k.pub");
  const std::string key = readFile(scratch / "k.key");
  // Without --force the second keygen fails and the secret key is left as it was.
  EXPECT_EQ(runPacker({"keygen", "-o", scratch / "k", "--no-password"}).exitCode, 1);
  EXPECT_EQ(readFile(scratch / "k.key"), key);
  const RunResult forced = runPacker({"keygen", "-o", scratch / "k", "--no-password", "--force"});
  ASSERT_EQ(forced.exitCode, 0) << forced.err;
  // With --force a fresh pair replaces the old one, and it is still readable by its owner alone.
  EXPECT_NE(readFile(scratch / "k.pub"), pub);
  ASSERT_EQ(::stat((scratch / "k.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(listDir(scratch.path()).size(), 2u);
}

TEST(Keygen, RefusesContradictoryPasswordOptions) {
  ScratchDir scratch;
  scratch.file("pw", "x\n");
  const RunResult r = runPacker(
      {"keygen", "-o", scratch / "k", "--no-password", "--password-file", scratch / "pw"});
  // The two password options together end with exit code 2, not the 1 the bad-input cases get.
  EXPECT_EQ(r.exitCode, 2);
  // The refusal comes before any key file is written.
  EXPECT_EQ(listDir(scratch.path()), std::vector<std::string>{"pw"});
}

// Run in a session of its own, so that there is no terminal even when the
// tests run on one.
TEST(Keygen, WithoutATerminalOrPasswordFileWritesNothing) {
  ScratchDir scratch;
  // No password option, and no controlling terminal under setsid, so keygen has no way to get a
  // password.
  const RunResult r = run("/usr/bin/setsid", {"-w", packerPath(), "keygen", "-o", scratch / "k"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("no terminal to ask for it"), std::string::npos) << r.err;
  // Nothing, not even the public key, may be written when keygen stops there.
  EXPECT_TRUE(listDir(scratch.path()).empty());
}

// ---- With the real minisign ---------------------------------------------------

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body as well, so these tests pass as skipped where
    // minisign is not installed.
    if (!haveMinisign()) GTEST_SKIP() << "no " << kMinisign << " (Debian's minisign)";
    // Each test starts with a fresh app.run in its own scratch directory.
    ASSERT_NO_FATAL_FAILURE(makeOneFile(scratch));
  }
  RunResult minisign(const std::string& arguments) {
    // Run in the scratch directory, so relative names such as app.run and clear.pub resolve there.
    return shell(std::string(kMinisign) + " " + arguments, scratch.path());
  }
  ScratchDir scratch;
};

TEST_F(Minisign, VerifiesOurDetachedAndEmbeddedSignatures) {
  ASSERT_NO_FATAL_FAILURE(signWith(suiteKeys().sealed(), scratch / "app.run",
                                   {"--detached", "--password-file", suiteKeys().password()}));
  // -V verifies, -m names the file, -p the public key; minisign reads the signature from
  // app.run.minisig beside it.
  RunResult r = minisign("-Vm app.run -p " + pubFile(suiteKeys().sealed()));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Trusted comment: timestamp:"), std::string::npos) << r.out;

  // The embedded one: the bytes before the block, and the signature file
  // the block holds.
  ASSERT_NO_FATAL_FAILURE(signWith(suiteKeys().clear(), scratch / "app.run"));
  const std::string bytes = readFile(scratch / "app.run");
  // The same trailer read as in rewriteBlock, to cut the file into the signed bytes and the block
  // text.
  const size_t length = static_cast<uint8_t>(bytes[bytes.size() - 16]) |
                        static_cast<size_t>(static_cast<uint8_t>(bytes[bytes.size() - 15])) << 8;
  const size_t start = bytes.size() - 16 - length;
  // The bytes before the block are what the embedded signature covers.
  writeFile(scratch / "part", bytes.substr(0, start));
  // The block text is a minisign signature file as it stands, so minisign can check it with no
  // conversion.
  writeFile(scratch / "part.minisig", bytes.substr(start, length));
  r = minisign("-Vm part -p " + pubFile(suiteKeys().clear()));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // Here the trusted comment has real tabs, as minisign prints it.
  EXPECT_NE(r.out.find("\tproduct:Tool\tversion:1.4\tbuild_id:"), std::string::npos) << r.out;
  // And minisign refuses it by another key, so the check above means something.
  EXPECT_NE(minisign("-Vm part -p " + pubFile(suiteKeys().other())).exitCode, 0);
}

TEST_F(Minisign, ItsKeysSignWithOurs) {
  // -G makes a key pair, -W without a password, written into the scratch directory.
  ASSERT_EQ(minisign("-G -W -p clear.pub -s clear.key").exitCode, 0);
  RunResult r = runPacker({"sign", scratch / "app.run", "--key", scratch / "clear.key"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = runPacker({"verify", scratch / "app.run", "--key", scratch / "clear.pub"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("signature ok"), std::string::npos) << r.out;

  // An encrypted one, its password given twice on minisign's input.
  ASSERT_EQ(minisign("-G -p sealed.pub -s sealed.key <<EOF\nsesame\nsesame\nEOF").exitCode, 0);
  scratch.file("pw", "sesame\n");
  r = runPacker({"sign", scratch / "app.run", "--key", scratch / "sealed.key", "--password-file",
                 scratch / "pw", "--detached"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The detached signature made by the packer with minisign's sealed key is accepted by minisign.
  EXPECT_EQ(minisign("-Vm app.run -p sealed.pub").exitCode, 0);
}

TEST_F(Minisign, ItsSignaturesVerifyWithOurs) {
  // Signed with a key of ours, encrypted, read by minisign.
  RunResult r = minisign("-S -s " + keyFile(suiteKeys().sealed()) +
                         " -m app.run -t 'shipped by us' <<EOF\ncorrect horse\nEOF");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  r = runPacker({"verify", scratch / "app.run", "--key", pubFile(suiteKeys().sealed())});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // verify finds that sidecar and shows minisign's trusted comment exactly as given.
  EXPECT_NE(
      r.out.find("; signature in app.run.minisig ok: by key " +
                 keyIdOf(pubFile(suiteKeys().sealed())) + "; trusted comment: shipped by us\n"),
      std::string::npos)
      << r.out;
  r = runPacker({"verify", scratch / "app.run", "--key", pubFile(suiteKeys().other())});
  // The same sidecar checked against another key fails with exit 1.
  EXPECT_EQ(r.exitCode, 1);
  // And one of an unencrypted key of ours.
  ASSERT_EQ(minisign("-S -s " + keyFile(suiteKeys().clear()) + " -m app.run").exitCode, 0);
  EXPECT_EQ(
      runPacker({"verify", scratch / "app.run", "--key", pubFile(suiteKeys().clear())}).exitCode,
      0);
}

}  // namespace
}  // namespace morvex::pack::test
