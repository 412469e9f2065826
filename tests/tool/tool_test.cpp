// The halvo program end to end: each test runs the built binary on small
// generated models and checks its output, its exit status and the files it
// leaves, against the library where there is something to compare.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "evaluator.h"
#include "halvo.h"
#include "json_writer.h"
#include "kernels/variants.h"
#include "model_io.h"
#include "model_writer.h"
#include "output.h"
#include "reference_eval.h"
#include "throughput.h"
#include "tool_fixture.h"

namespace {

using namespace halvo_test;

// The same shape with the same seed must give the same bytes, so neither the path nor the moment
// of the run may enter the file. The third model differs in its seed alone, which makes the seed
// the cause of any change in its fingerprint.
TEST_F(Tool, GenIsAFunctionOfTheSeed) {
  const std::string a = gen("a.hlvo", 2, 128, 48, "7");
  const std::string b = gen("b.hlvo", 2, 128, 48, "7");
  const std::string c = gen("c.hlvo", 2, 128, 48, "8");
  EXPECT_EQ(read_file(a), read_file(b));
  const library_model ma(a), mc(c);
  // These are assertions, not expectations, because get() is read below and its fields mean
  // something only for a model that loaded.
  ASSERT_EQ(ma.status(), HALVO_OK);
  ASSERT_EQ(mc.status(), HALVO_OK);
  EXPECT_NE(ma.get().fingerprint, mc.get().fingerprint);
}

// Others must be able to rebuild a model from the help text alone.
TEST_F(Tool, GenWritesTheDocumentedHeaderAndSplitmix64Stream) {
  // The seed is given to the program in upper case with a 0x prefix and here as a number, so the
  // test also covers how the option is read. All eight bytes differ, which exposes a seed that was
  // cut to 32 bits or had its bytes swapped.
  const uint64_t seed = 0x0123456789abcdefu;
  const std::string path = gen("m.hlvo", 2, 64, 3, "0x0123456789ABCDEF");
  std::vector<unsigned char> want = halvo_test::model_header(2, 64, 3);
  uint64_t state = seed;
  // The file is a header of 24 bytes and 6 * layers * dim * hidden bytes of weights, here 6 * 2 *
  // 64 * 3 = 2304. Eight bytes are added per round, so the loop stops after 288 rounds at exactly
  // 2328. This works for every valid shape, since a dim divisible by 64 makes the weights a
  // multiple of eight bytes.
  while (want.size() < 24 + 6 * 2 * 64 * 3) {
    // The state moves on before it is mixed, so the first word comes from the seed plus the
    // constant and not from the seed itself. Mixing works on a copy: z must not flow back into
    // state, or all later words would change.
    state += 0x9e3779b97f4a7c15u;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    // Each word is stored lowest byte first, by shifts, so the expected bytes do not depend on the
    // byte order of the machine that runs the test.
    for (int b = 0; b < 8; b++) want.push_back(static_cast<unsigned char>(z >> (8 * b)));
  }
  EXPECT_EQ(read_file(path), want);
}

// Takes the same command through three outcomes: refused because the file exists, accepted with
// --force, and refused in spite of --force because the path is a directory.
TEST_F(Tool, GenReplacesAFileOnlyWithForce) {
  const std::string path = dir_.file("keep.hlvo");
  halvo_test::write_file(path, {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'});
  const std::vector<std::string> args = {"gen",   path, "--layers", "1",
                                         "--dim", "64", "--hidden", "1"};
  tool_result r = run_tool(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("exists; use --force"), std::string::npos) << r.err;
  // The eight bytes written above are still there, so the refusal came before anything truncated
  // or replaced the file.
  EXPECT_EQ(read_file(path).size(), 8u);

  std::vector<std::string> forced = args;
  forced.push_back("--force");
  r = run_tool(forced);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(library_model(path).status(), HALVO_OK);
  // The replaced model is the only entry, which shows that no temporary name stays in the
  // directory after a forced run.
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"keep.hlvo"});

  r = run_tool({"gen", dir_.path(), "--layers", "1", "--dim", "64", "--hidden", "1", "--force"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is a directory"), std::string::npos) << r.err;
}

TEST_F(Tool, GenRefusesDimensionsTheLibraryRefuses) {
  // The dims in the two size cases are multiples of 64, so they pass the shape check and reach the
  // size check. 2147483584 is 2^31 - 64. In the last case 6 * 2^30 * 2^30 * 2 is 12 * 2^60, which
  // lies between 2^63 = 8 * 2^60 and 2^64 = 16 * 2^60: it fits an unsigned count but not a signed
  // file size.
  const struct {
    const char *layers, *dim, *hidden, *message;
  } cases[] = {
      {"0", "64", "1", "--layers: 0 is out of range (1 to 2147483647)"},
      {"1", "0", "1", "--dim: 0 is out of range"},
      {"1", "64", "-1", "--hidden: '-1' is not a number"},
      {"1", "96", "1", "dim is 96, must be a multiple of 64"},
      {"2147483648", "64", "1", "--layers: 2147483648 is out of range"},
      {"1", "64", "1x", "--hidden: '1x' is not a number"},
      // 6*L*N*M needs more than 64 bits.
      {"2147483647", "2147483584", "2147483647", "more than 64 bits can count"},
      // Fits in 64 bits, but not in a file's signed 64-bit size.
      {"1073741824", "1073741824", "2", "more than any file can hold"},
  };
  for (const auto &c : cases) {
    const tool_result r = run_tool(
        {"gen", dir_.file("m.hlvo"), "--layers", c.layers, "--dim", c.dim, "--hidden", c.hidden});
    // Status 2 marks a command that cannot be carried out as written, while status 1 is for a run
    // that failed. Impossible dimensions belong to the first kind even where the library's rule,
    // not the option parser, turns them down.
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // Checked once after all cases, as any file left by one of them would still be here.
  EXPECT_TRUE(entries(dir_.path()).empty());
}

TEST_F(Tool, FailingGenLeavesNoFile) {
  // The first model needs 6 * 1024 * 1024 bytes of weights, 6 MiB against a limit of 1 MiB, so a
  // modest size is enough to provoke the failure. The second fails for its size alone, at the
  // point where room is reserved.
  const struct {
    const char *layers, *dim, *hidden;
    uint64_t file_size_limit;
    const char *message;
  } cases[] = {
      {"1", "1024", "1024", uint64_t{1} << 20, "File too large"},
      // Some 6 PB: no disk holds it. The limit keeps a file system without
      // fallocate from trying.
      {"1000000", "1024", "1000000", uint64_t{1} << 30, "cannot make room"},
  };
  for (const auto &c : cases) {
    const tool_result r = run_tool(
        {"gen", dir_.file("m.hlvo"), "--layers", c.layers, "--dim", c.dim, "--hidden", c.hidden},
        {.file_size_limit = c.file_size_limit});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(entries(dir_.path()).empty());
  }

  // With a missing directory the failure comes at the first step, creating the temporary file. The
  // message must carry both that step and the system's reason, which the two searches check
  // separately.
  const tool_result r = run_tool(
      {"gen", dir_.file("no/such/m.hlvo"), "--layers", "1", "--dim", "64", "--hidden", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot create a temporary file beside"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
}

// Root may write anywhere, so the program runs as an unprivileged user.
TEST_F(Tool, GenIntoAnUnwritableDirectoryFails) {
  // Mode 0711 lets another user pass through the directory without listing it. Without that the
  // unprivileged program could fail on the parent, and the expected message would appear for the
  // wrong reason.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  const std::string sub = dir_.file("ro");
  // Mode 0555 lets everyone read and enter the directory but gives nobody write permission, so
  // creating a file in it is what fails.
  ASSERT_EQ(mkdir(sub.c_str(), 0555), 0);
  const tool_result r =
      run_tool({"gen", sub + "/m.hlvo", "--layers", "1", "--dim", "64", "--hidden", "1"},
               {.unprivileged = true});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  EXPECT_TRUE(entries(sub).empty());
}

// The model is written to an unnamed file, so no signal, not even
// SIGKILL, leaves a temporary file behind.
TEST_F(Tool, SignalDuringGenLeavesNoFile) {
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    // About 126 MB: long enough to be caught while writing.
    tool_process p(
        {"gen", dir_.file("big.hlvo"), "--layers", "1", "--dim", "4096", "--hidden", "5120"});
    // The signal must arrive while data is being written. Sent earlier it could hit the program
    // before there is any file to leave behind, and the test would pass without testing anything.
    ASSERT_TRUE(wait_until_writing_in(p.pid(), dir_.path())) << "the model was never written";
    kill(p.pid(), sig);
    const tool_result r = p.wait();
    if (sig == SIGKILL) {
      // SIGKILL cannot be caught, so the program has no chance to print a message or choose an
      // exit status; the result is -1 instead. The other two signals are handled and end in an
      // orderly status 1.
      EXPECT_EQ(r.status, -1);
    } else {
      EXPECT_EQ(r.status, 1) << "signal " << sig << " came too late? " << r.err;
      EXPECT_NE(r.err.find("interrupted; "), std::string::npos) << r.err;
    }
    EXPECT_TRUE(entries(dir_.path()).empty()) << "signal " << sig;
  }
}

// A disk that fills up after the reservation: the write loop's failure.
TEST_F(Tool, GenFailingToWriteTheWeightsLeavesNoFile) {
  const tool_result r =
      run_tool({"gen", dir_.file("m.hlvo"), "--layers", "2", "--dim", "256", "--hidden", "64"},
               {.preload = HALVO_ENOSPC_AFTER_HEADER});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No space left on device; " + dir_.file("m.hlvo") + " was not written"),
            std::string::npos)
      << r.err;
  // The report goes to stdout only once the weights are written, so a failure in the write loop
  // leaves stdout empty. A script that reads the report therefore sees nothing to mistake for
  // success.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(entries(dir_.path()).empty());
}

// Only a regular file is replaced: not a device, a FIFO, nor a symbolic
// link or what it points to.
TEST_F(Tool, GenReplacesOnlyARegularFile) {
  const std::string fifo = dir_.file("fifo"), link = dir_.file("link"),
                    target = dir_.file("target");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  halvo_test::write_file(target, {'k', 'e', 'e', 'p'});
  // The link holds the relative name "target", which is resolved in the link's own directory. It
  // is thus a working link to a regular file, and a program that followed it would find something
  // it could replace.
  ASSERT_EQ(symlink("target", link.c_str()), 0);
  const struct {
    std::string out, message;
  } cases[] = {
      {fifo, fifo + " is a FIFO, not a regular file; only a regular file is replaced"},
      {link, link + " is a symbolic link; a model replaces neither a link nor what it points to"},
  };
  for (const auto &c : cases) {
    // Both values of force must give the same message: --force permits replacing a regular file
    // and does not widen what kinds of file may be replaced.
    for (bool force : {false, true}) {
      std::vector<std::string> args = {"gen",   c.out, "--layers", "1",
                                       "--dim", "64",  "--hidden", "1"};
      if (force) args.push_back("--force");
      // Opening a FIFO for writing blocks until a reader comes, and there is none here. The time
      // limit turns such a hang into a failed test.
      const tool_result r = run_tool(args, {.timeout_seconds = 20});
      EXPECT_EQ(r.status, 1) << c.out;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
  }
  struct stat st;
  // lstat looks at the entry itself. stat would follow the link and report the regular file behind
  // it, so the check on the link could not hold.
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(target).size(), 4u);
  // The three entries made above are all there is, so neither a model nor a temporary file was
  // added by the four refused runs.
  EXPECT_EQ(entries(dir_.path()).size(), 3u);
}

// The report is printed before the model is put in place, so exit status 1
// always means that no model was written, and a retry finds nothing.
TEST_F(Tool, GenThatCannotReportLeavesNoModel) {
  const std::string out = dir_.file("m.hlvo");
  const std::vector<std::string> args = {"gen",   out,  "--layers", "1",
                                         "--dim", "64", "--hidden", "1"};
  // Two ways for the report to fail: /dev/full can be opened but answers each write with "No space
  // left on device", while a closed stdout has no descriptor to write to at all. Only the common
  // start of the message is compared, as the cause differs.
  for (const halvo_test::tool_setup &setup : {halvo_test::tool_setup{.stdout_path = "/dev/full"},
                                              halvo_test::tool_setup{.close_stdout = true}}) {
    const tool_result r = run_tool(args, setup);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write the output: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(out + " was not written"), std::string::npos) << r.err;
    EXPECT_TRUE(entries(dir_.path()).empty());
  }
  // The same command without --force succeeds once stdout works. It would be refused if either
  // failed run had left a model under that name.
  EXPECT_EQ(run_tool(args).status, 0);
}

// The writer as other front ends call it: the progress and stop callbacks
// that gen drives only on a terminal or from a signal, and its refusals.
TEST_F(Tool, ModelWriterReportsProgressAndStopsWithoutAFile) {
  using halvo_services::write_model;
  using halvo_services::write_options;
  const std::string path = dir_.file("w.hlvo");
  const halvo::model_shape shape{2, 1024, 1024};  // 12 MiB of weights: 12 chunks
  std::vector<uint64_t> written;
  write_options o;
  // The callback receives the bytes written so far and the size of the whole file. Both include
  // the header: the total is 24 + 12582912 = 12582936, and the last call must report just that.
  o.progress = [&](uint64_t done, uint64_t total) {
    EXPECT_EQ(total, 24 + 6u * 2 * 1024 * 1024);
    written.push_back(done);
  };
  EXPECT_EQ(write_model(path, shape, 7, o), 24 + 6u * 2 * 1024 * 1024);
  // One call per chunk of 1 MiB. The header adds no call of its own, although its 24 bytes are
  // counted in the figures.
  EXPECT_EQ(written.size(), 12u);
  EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
  EXPECT_EQ(written.back(), 24 + 6u * 2 * 1024 * 1024);
  // The writer called directly and the gen command must produce the same file. The seed is the
  // number 7 here and the text "7" there, which agree because a single digit below ten reads the
  // same in hex.
  EXPECT_EQ(read_file(path), read_file(gen("g.hlvo", 2, 1024, 1024, "7")));

  // Returns the text of the failure, or "written" when nothing was thrown, so that each refusal
  // can be compared as a string and an unexpected success shows up by name in the test output.
  const auto refusal = [&](const std::string &out, const halvo::model_shape &s,
                           const write_options &opts) -> std::string {
    try {
      write_model(out, s, 7, opts);
    } catch (const halvo_services::failure &e) {
      return e.what();
    }
    return "written";
  };
  write_options stop_after_one;
  // The path already holds the model written above. Without replace the call would be refused for
  // that reason before it ever reached the stop callback.
  stop_after_one.replace = true;
  // The two callbacks share the vector as a flag. It starts with one element, so stop answers no;
  // the first progress call empties it, and the next question to stop is answered yes. The writer
  // therefore has to be interrupted after some data was written, not before the start.
  stop_after_one.progress = [&](uint64_t, uint64_t) { written.clear(); };
  stop_after_one.stop = [&] { return written.empty(); };
  written = {1};
  EXPECT_EQ(refusal(path, shape, stop_after_one), "interrupted; " + path + " was not written");
  // Default options leave replace off. The message speaks of replace and not of --force, because
  // the writer also serves callers that have no command line; gen words its own refusal.
  EXPECT_EQ(refusal(path, shape, {}), path + " exists; pass replace to overwrite it");
  EXPECT_EQ(refusal(dir_.file("d96.hlvo"), {1, 96, 1}, {}), "dim is 96, must be a multiple of 64");
  std::vector<std::string> left = entries(dir_.path());
  // Sorting makes the comparison independent of the order in which the directory lists its files.
  // The refused and interrupted calls must have added nothing to the two good models.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"g.hlvo", "w.hlvo"}));
}

// The expected figures follow from the shape: 6 * 3 * 192 * 40 = 138240 bytes of weights and half
// that number, 69120, of multiply-adds per digest. Size, fingerprint and variant are taken from
// the library at run time, so the test holds on machines that select different kernels.
TEST_F(Tool, InfoShowsWhatTheLibrarySees) {
  const std::string path = gen("m.hlvo", 3, 192, 40, "5");
  const library_model m(path);
  ASSERT_EQ(m.status(), HALVO_OK);
  const tool_result r = run_tool({"info", path});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string &line :
       {std::string("layers       3\n"), std::string("dim          192\n"),
        std::string("hidden       40\n"), "size         " + std::to_string(m.get().size) + " bytes",
        "fingerprint  " + hex64(m.get().fingerprint) + "\n",
        "per digest   " + std::to_string(6 * 3 * 192 * 40) + " bytes",
        std::to_string(3 * 3 * 192 * 40) + " multiply-adds\n",
        "variant      " + std::string(halvo::variant_name()) + "\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;

  // The JSON form is checked against the same sources as the text. The fingerprint is a string of
  // hex digits in it, whereas the sizes and counts are plain numbers.
  const tool_result j = run_tool({"info", path, "--json"});
  EXPECT_EQ(j.status, 0) << j.err;
  const nlohmann::json doc = parse_json(j.out);
  EXPECT_EQ(doc["model"], path);
  EXPECT_EQ(doc["layers"], 3);
  EXPECT_EQ(doc["dim"], 192);
  EXPECT_EQ(doc["hidden"], 40);
  EXPECT_EQ(doc["size"], m.get().size);
  EXPECT_EQ(doc["fingerprint"], hex64(m.get().fingerprint));
  EXPECT_EQ(doc["weight_bytes_per_digest"], 6 * 3 * 192 * 40);
  EXPECT_EQ(doc["multiply_adds_per_digest"], 3 * 3 * 192 * 40);
  EXPECT_EQ(doc["variant"], halvo::variant_name());
}

TEST_F(Tool, HashPrintsTheLibrarysDigests) {
  const std::string path = gen("m.hlvo", 2, 128, 24, "1");
  const library_model m(path);
  const auto seed = seed_bytes();
  std::string lines;
  std::vector<uint32_t> nonces;
  std::vector<std::string> digests;
  // Runs over the last five nonces, 4294967291 to 4294967295. The unsigned counter then wraps to 0
  // and ends the loop; a condition such as nonce <= 4294967295 would hold forever.
  for (uint32_t nonce = 4294967291u; nonce != 0; nonce++) {
    // The digest is a temporary, and it lives until the end of this statement. The pointer taken
    // from it is valid during the call to hex but must not be kept for later.
    const std::string d = hex(m.digest(seed.data(), nonce).data(), 32);
    lines += std::to_string(nonce) + " " + d + "\n";
    nonces.push_back(nonce);
    digests.push_back(d);
  }
  tool_result r =
      run_tool({"hash", path, "--seed", kSeedHex, "--nonce", "4294967291", "--count", "5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, lines);

  // 0xfffffffb is 4294967291 again, so the hex form of the option and the JSON output are tested
  // on the same five nonces. Five is also the largest count that fits from there, which puts the
  // end of the range exactly on the last nonce.
  r = run_tool(
      {"hash", path, "--seed", kSeedHex, "--nonce", "0xfffffffb", "--count", "5", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  const nlohmann::json doc = parse_json(r.out);
  EXPECT_EQ(doc["model"], path);
  EXPECT_EQ(doc["fingerprint"], hex64(m.get().fingerprint));
  EXPECT_EQ(doc["seed"], kSeedHex);
  ASSERT_EQ(doc["digests"].size(), nonces.size());
  for (size_t i = 0; i < nonces.size(); i++) {
    EXPECT_EQ(doc["digests"][i]["nonce"], nonces[i]);
    EXPECT_EQ(doc["digests"][i]["digest"], digests[i]);
  }
}

TEST_F(Tool, VerifyAcceptsTheRightDigestOnly) {
  const std::string path = gen("m.hlvo", 1, 64, 8, "2");
  const library_model m(path);
  const auto seed = seed_bytes();
  auto d = m.digest(seed.data(), 99);
  const std::string right = hex(d.data(), d.size());
  std::string upper = right;
  // The cast to unsigned char is what toupper requires, since a negative char would be outside its
  // domain. The upper case digest must be accepted, yet the program prints the digest in lower
  // case.
  for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Flips a single bit in the last byte. The first 62 hex digits stay equal, so a comparison that
  // stopped early would take the wrong digest for the right one.
  d[31] ^= 0x80;
  const std::string wrong = hex(d.data(), d.size());
  const std::vector<std::string> args = {"verify", path, "--seed", kSeedHex, "--nonce", "99"};
  // Appends the digest and then the options under test to the common arguments, working on a copy
  // so that one call cannot affect the next.
  const auto verify = [&](const std::string &digest, std::vector<std::string> extra) {
    std::vector<std::string> a = args;
    a.push_back("--digest");
    a.push_back(digest);
    a.insert(a.end(), extra.begin(), extra.end());
    return run_tool(a);
  };

  tool_result r = verify(upper, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "OK: nonce 99 gives digest " + right + "\n");
  r = verify(wrong, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "MISMATCH: nonce 99 gives digest " + right + ", not " + wrong + "\n");

  // With --quiet the exit status is the whole answer, so it must agree with the verdict that
  // --json spells out for the same digest.
  for (const std::string &claimed : {right, wrong}) {
    const bool ok = claimed == right;
    r = verify(claimed, {"--quiet"});
    EXPECT_EQ(r.status, ok ? 0 : 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    r = verify(claimed, {"--json"});
    EXPECT_EQ(r.status, ok ? 0 : 1);
    const nlohmann::json doc = parse_json(r.out);
    EXPECT_EQ(doc["result"], ok ? "ok" : "mismatch");  // as --batch --json spells it
    EXPECT_EQ(doc["digest"], right);
    EXPECT_EQ(doc["claimed"], claimed);
    EXPECT_EQ(doc["nonce"], 99);
    EXPECT_EQ(doc["seed"], kSeedHex);
    EXPECT_EQ(doc["fingerprint"], hex64(m.get().fingerprint));
  }
  // The two options contradict each other, one asking for silence and one for a document. That is
  // a usage error with status 2, even though the digest itself is right.
  r = verify(right, {"--quiet", "--json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("excludes"), std::string::npos) << r.err;
}

// The zero bits of a digest as the tests count them, each bit on its own:
// bit k is bit k % 8 of byte k / 8.
int counted_zero_bits(const std::array<unsigned char, 32> &d) {
  // Grows the count while one more low bit is zero and stops at the first bit that is set. A
  // digest that begins with bytes 00 02 has bits 0 to 8 zero and bit 9 set, which gives 9. The
  // bound comes first in the condition, so an all-zero digest ends at 256 and bit 256 is not asked
  // for.
  int k = 0;
  while (k < 256 && low_bits_zero(d, k + 1)) k++;
  return k;
}

// With --zero-bits K a right digest is OK only with at least K zero bits,
// counted from bit 0 of byte 0 as search counts them, which a reading of
// the hex from the left does not give.
TEST_F(Tool, VerifyWithZeroBitsCountsThemAsSearchDoes) {
  const std::string path = gen("m.hlvo", 1, 64, 8, "2");
  const library_model m(path);
  const auto seed = seed_bytes();
  // A nonce whose digest has byte 0 zero and some low bits of byte 1.
  uint32_t nonce = 0;
  while (counted_zero_bits(m.digest(seed.data(), nonce)) < 9) nonce++;
  const auto d = m.digest(seed.data(), nonce);
  const int bits = counted_zero_bits(d);
  const std::string right = hex(d.data(), d.size());
  auto off = d;
  // Changes bit 248, far above the low zero bits found by the loop. The wrong digest thus has the
  // same count as the right one, and only the comparison of the digests can tell them apart.
  off[31] ^= 1;
  const std::string wrong = hex(off.data(), off.size());
  const auto verify = [&](const std::string &digest, std::vector<std::string> extra) {
    std::vector<std::string> a = {
        "verify", path, "--seed", kSeedHex, "--nonce", std::to_string(nonce), "--digest", digest};
    a.insert(a.end(), extra.begin(), extra.end());
    return run_tool(a);
  };
  const std::string gives = "nonce " + std::to_string(nonce) + " gives digest " + right;
  // The rows sit on both sides of the limit: with a count of 9, asking for 9 passes and asking for
  // 10 fails. The wrong digest is tried with a demand it meets and one it does not, to show that a
  // mismatch is reported ahead of a shortage of zero bits.
  const struct {
    std::string digest, zero_bits;
    int status;
    std::string out, json_result;
  } cases[] = {
      {right, "0", 0, "OK: " + gives + "\n", "ok"},
      {right, std::to_string(bits), 0, "OK: " + gives + "\n", "ok"},
      {right, std::to_string(bits + 1), 1,
       "TOO_FEW_ZERO_BITS: " + gives + " with " + std::to_string(bits) + " zero bits, fewer than " +
           std::to_string(bits + 1) + "\n",
       "too_few_zero_bits"},
      {right, "256", 1,
       "TOO_FEW_ZERO_BITS: " + gives + " with " + std::to_string(bits) +
           " zero bits, fewer than 256\n",
       "too_few_zero_bits"},
      // A wrong digest is a mismatch whatever its bits.
      {wrong, "0", 1, "MISMATCH: " + gives + ", not " + wrong + "\n", "mismatch"},
      {wrong, std::to_string(bits + 1), 1, "MISMATCH: " + gives + ", not " + wrong + "\n",
       "mismatch"},
  };
  for (const auto &c : cases) {
    tool_result r = verify(c.digest, {"--zero-bits", c.zero_bits});
    EXPECT_EQ(r.status, c.status) << c.zero_bits << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.zero_bits;
    r = verify(c.digest, {"--zero-bits", c.zero_bits, "--quiet"});
    EXPECT_EQ(r.status, c.status) << c.zero_bits;
    EXPECT_EQ(r.out, "");
    r = verify(c.digest, {"--zero-bits", c.zero_bits, "--json"});
    EXPECT_EQ(r.status, c.status) << c.zero_bits;
    const nlohmann::json doc = parse_json(r.out);
    EXPECT_EQ(doc["result"], c.json_result);
    // zero_bits is the count found in the computed digest and min_zero_bits the one demanded. Both
    // are present whatever the verdict, so a reader of the JSON can see by how much a digest
    // failed.
    EXPECT_EQ(doc["zero_bits"], bits);
    EXPECT_EQ(doc["min_zero_bits"], std::stoi(c.zero_bits));
  }
  // Without the option the JSON has no count.
  EXPECT_FALSE(parse_json(verify(right, {"--json"}).out).contains("zero_bits"));
  // 256 is the largest demand that is accepted, so 257 is the first one out of range. Status 2
  // keeps a badly written option apart from a digest that failed, which gives status 1.
  for (const char *bad : {"257", "-1", "x", ""}) {
    const tool_result r = verify(right, {"--zero-bits", bad});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("--zero-bits"), std::string::npos) << bad << ": " << r.err;
  }

  // The nonce that search finds for K bits is OK with K and, when its
  // digest has exactly K, too easy with K + 1.
  for (const int k : {3, 9}) {
    const tool_result found = run_tool(
        {"search", path, "--seed", kSeedHex, "--zero-bits", std::to_string(k), "--threads", "2"});
    ASSERT_EQ(found.status, 0) << found.err;
    // A hit is one line, the nonce, a space and 64 hex digits. The nonce ends at the first space,
    // and taking exactly 64 characters after it drops the newline, which would otherwise make the
    // digest argument too long.
    const std::string hit_nonce = found.out.substr(0, found.out.find(' '));
    const std::string hit_digest = found.out.substr(found.out.find(' ') + 1, 64);
    const auto hd = m.digest(seed.data(), static_cast<uint32_t>(std::stoul(hit_nonce)));
    const int hit_bits = counted_zero_bits(hd);
    // Search promises at least k zero bits, and about half of all hits have more. The boundary
    // below is therefore tested with the count actually found: hit_bits must pass and hit_bits + 1
    // must fail.
    EXPECT_GE(hit_bits, k);
    const auto check = [&](int want) {
      return run_tool({"verify", path, "--seed", kSeedHex, "--nonce", hit_nonce, "--digest",
                       hit_digest, "--zero-bits", std::to_string(want), "--quiet"})
          .status;
    };
    EXPECT_EQ(check(k), 0) << k;
    EXPECT_EQ(check(hit_bits), 0) << k;
    EXPECT_EQ(check(hit_bits + 1), 1) << k;
  }
}

// A path need not be UTF-8, and JSON must be: every byte that is not part
// of a well-formed sequence becomes U+FFFD, and each output still parses.
TEST_F(Tool, JsonParsesForAPathThatIsNotUtf8) {
  const struct {
    std::string in, out;
  } strings[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\u00e9 \u20ac \U0001f600"},
      {"\xff\xfe", "\ufffd\ufffd"},
      {"\xc0\xaf", "\ufffd\ufffd"},                      // overlong '/'
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},            // a surrogate
      {"\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
      {"\xe2\x82", "\ufffd\ufffd"},                      // cut short
      {"a\"b\\c\n\x01\x7f", "a\"b\\c\n\x01\x7f"},
  };
  for (const auto &c : strings) {
    const std::string json = halvo_services::json_string(c.in);
    const nlohmann::json doc = parse_json(json);
    // A document that is not a string is compared as empty text, because get would throw on it and
    // end the test without showing which input was at fault.
    EXPECT_EQ(doc.is_string() ? doc.get<std::string>() : "",
              nlohmann::json(c.out).get<std::string>())
        << json;
  }

  // A hex escape in a C++ literal takes every hex digit that follows. It ends after \xfe here
  // because n is not one; a name starting with a letter from a to f would be swallowed into the
  // escape.
  const std::string path = gen("bad\xff\xfename.hlvo", 1, 64, 8, "2");
  const std::string shown = dir_.path() + "/bad\ufffd\ufffdname.hlvo";
  // The model is a temporary that is gone after this line, while the digest is kept by value. It
  // is the digest of nonce 0, which the verify command below needs to exit with status 0.
  const auto d = library_model(path).digest(seed_bytes().data(), 0);
  const std::vector<std::vector<std::string>> commands = {
      {"info", path, "--json"},
      {"hash", path, "--seed", kSeedHex, "--json"},
      {"verify", path, "--seed", kSeedHex, "--nonce", "0", "--digest", hex(d.data(), d.size()),
       "--json"},
      {"search", path, "--seed", kSeedHex, "--zero-bits", "0", "--json"},
      {"bench", path, "--seconds", "0.05", "--threads", "1", "--json"},
  };
  for (const auto &args : commands) {
    const tool_result r = run_tool(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    // Search prints one document per hit and then a summary, and the model's path is read from
    // that last line. The other commands print a single document.
    const nlohmann::json doc =
        args[0] == "search" ? parse_json_lines(r.out).back() : parse_json(r.out);
    EXPECT_EQ(doc["model"], shown) << args[0];
  }
}

// The committed reference is the library's own XOR over the check range,
// and the library agrees with the plain evaluator on that model.
TEST_F(Tool, BenchReferenceIsTheDefaultModelsXor) {
  const std::string path = gen("default.hlvo", 4, 256, 1024, "0");
  const library_model m(path);
  ASSERT_EQ(m.status(), HALVO_OK);
  // Checked before any digest. If this fails, the generated model has changed; if it holds and the
  // XOR below differs, the evaluation has.
  EXPECT_EQ(m.get().fingerprint, halvo_services::kDefaultModelFingerprint);
  const unsigned char zero[32] = {};
  std::array<unsigned char, 32> x{};
  for (uint32_t n = 0; n < 1024; n++) {
    const auto d = m.digest(zero, n);
    // XOR does not depend on the order of the digests, so the result is the same however a range
    // is divided. A single wrong digest shows in it, but two equal errors would cancel out, and it
    // does not tell which nonce was wrong.
    for (size_t i = 0; i < 32; i++) x[i] ^= d[i];
  }
  EXPECT_EQ(hex(x.data(), x.size()), halvo_services::kDefaultModelCheckXor);
  // Compares three digests, at the start and the very end of the range, with an evaluator separate
  // from the library's kernels. The XOR alone could not show this, since its reference comes from
  // the library itself.
  for (uint32_t n : {0u, 1u, 1023u})
    EXPECT_EQ(m.digest(zero, n),
              halvo_test::reference_digest(4, 256, 1024, m.get().weights, zero, n));
}

// Goes through the verdicts of the self-check: a match with the built-in reference, no reference
// for another model, a match with a value given by --expect, and a mismatch with one.
TEST_F(Tool, BenchSelfChecks) {
  const std::string def = gen("default.hlvo", 4, 256, 1024, "0");
  for (const char *threads : {"1", "3"}) {
    const tool_result r =
        run_tool({"bench", def, "--threads", threads, "--seconds", "0.1", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const nlohmann::json doc = parse_json(r.out);
    EXPECT_EQ(doc["check"]["result"], "ok");  // as every --json verdict is spelled
    EXPECT_EQ(doc["check"]["xor"], halvo_services::kDefaultModelCheckXor);
    EXPECT_EQ(doc["check"]["evaluators_agree"], true);
    EXPECT_EQ(doc["batched"]["batch_size"], halvo_services::kBatch);
    EXPECT_EQ(doc["multi"]["threads"], std::stoi(threads));
    EXPECT_GT(doc["batched"]["multi"]["digests"].get<uint64_t>(), 0u);
  }
  tool_result r = run_tool({"bench", def, "--threads", "2", "--seconds", "0.1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("OK: matches the reference for the default model"), std::string::npos)
      << r.out;

  const std::string other = gen("other.hlvo", 1, 64, 8, "1");
  r = run_tool({"bench", other, "--threads", "2", "--seconds", "0.1", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  const nlohmann::json doc = parse_json(r.out);
  EXPECT_EQ(doc["check"]["result"], "none");
  EXPECT_EQ(doc["check"]["expected"], nullptr);
  // The value that bench reports is fed back to it as the expected one, so the test needs no
  // constant for this model. It relies on the check being the same for any number of threads, as
  // the next run leaves --threads out.
  const std::string other_xor = doc["check"]["xor"];

  r = run_tool({"bench", other, "--seconds", "0.1", "--expect", other_xor});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("OK: matches the expected value"), std::string::npos) << r.out;

  std::string wrong = other_xor;
  // Replaces the first digit by another valid one that is sure to differ. The value stays well
  // formed, so the run ends in a mismatch with status 1 and not in a usage error with status 2.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  r = run_tool({"bench", other, "--seconds", "0.1", "--expect", wrong});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("MISMATCH: expected " + wrong), std::string::npos) << r.out;
  // The value given is the first suspect, not the build.
  EXPECT_NE(r.err.find("differs from the value given with --expect"), std::string::npos) << r.err;
  r = run_tool({"bench", other, "--seconds", "0.1", "--expect", wrong, "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(parse_json(r.out)["check"]["result"], "mismatch") << r.out;
}

TEST_F(Tool, ErrorsNameTheCauseAndExitStatus) {
  const std::string good = gen("good.hlvo", 1, 64, 1, "0");
  // Writes a file with the given header fields and total size and returns its path. The bytes
  // after the header are zero, and the size is independent of the fields, so a case can combine a
  // good header with a wrong length or the reverse.
  const auto header_file = [&](const std::string &name, int32_t l, int32_t n, int32_t m,
                               size_t size) {
    std::vector<unsigned char> bytes = halvo_test::model_header(l, n, m);
    bytes.resize(size);
    halvo_test::write_file(dir_.file(name), bytes);
    return dir_.file(name);
  };
  std::vector<unsigned char> magic = halvo_test::model_header(1, 64, 1);
  magic[4] = '2';
  // 408 bytes is the right size for this shape, 24 + 6 * 1 * 64 * 1, so the altered byte of the
  // magic is the only thing left to complain about.
  magic.resize(408);
  halvo_test::write_file(dir_.file("magic.hlvo"), magic);
  halvo_test::write_file(dir_.file("empty.hlvo"), {});
  halvo_test::write_file(dir_.file("short.hlvo"), std::vector<unsigned char>(10));

  const std::string zeros(64, '0');
  // Sizes are chosen to isolate one cause each. For huge.hlvo the weights would take 6 * 2^30 *
  // 2^30 * 8 = 3 * 2^64 bytes, which wraps to 0 in 64 bits; with the header that gives 24, the
  // very size of the file, so unchecked arithmetic would accept it. The cut model needs 24 + 768 =
  // 792 bytes and has 408, hence 384 short.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      // Usage errors.
      {{}, 2, "halvo: A subcommand is required"},
      {{"frob"}, 2, "unknown command 'frob'"},
      // CLI11's own errors, named like the others.
      {{"info", good, "--bogus"}, 2, "halvo info: "},
      {{"info", good, "--bogus"}, 2, "--bogus"},
      {{"hash", good},
       2,
       "halvo hash: --seed is required\nRun 'halvo hash --help' for the options."},
      {{"search", good, "--seed"}, 2, "halvo search: --seed: 1 required HEX missing"},
      {{"hash", good, "--seed", "zz" + zeros.substr(2)}, 2, "--seed: 'zz0000"},
      {{"hash", good, "--seed", "0123"}, 2, "--seed must be 64 hex digits (32 bytes), got 4"},
      {{"hash", good, "--seed", zeros, "--nonce", "4294967296"},
       2,
       "--nonce: 4294967296 is out of range (0 to 4294967295)"},
      {{"hash", good, "--seed", zeros, "--nonce", "99999999999999999999999"}, 2, "out of range"},
      {{"hash", good, "--seed", zeros, "--nonce", "-1"}, 2, "--nonce"},
      {{"hash", good, "--seed", zeros, "--nonce", "0x"}, 2, "--nonce: '0x' is not a number"},
      {{"hash", good, "--seed", zeros, "--nonce", "4294967295", "--count", "2"},
       2,
       "--count: 2 is out of range (1 to 1)"},
      {{"hash", good, "--seed", zeros, "--count", "0"}, 2, "--count: 0 is out of range"},
      {{"verify", good, "--seed", zeros, "--nonce", "1", "--digest", zeros + "00"},
       2,
       "--digest must be 64 hex digits (32 bytes), got 66"},
      // The searches have a short range, so that one which should have been
      // refused ends by itself.
      {{"search", good, "--seed", zeros, "--zero-bits", "1", "--max-results", "0", "--end", "999"},
       2,
       "--max-results: 0 is out of range"},
      {{"search", good, "--seed", zeros, "--zero-bits", "1", "--start", "4294967295", "--count",
        "2"},
       2,
       "--count: 2 is out of range (1 to 1)"},
      {{"search", good, "--seed", zeros, "--zero-bits", "257", "--end", "999"},
       2,
       "--zero-bits: 257 is out of range"},
      {{"search", good, "--seed", zeros, "--zero-bits", "1", "--threads", "0", "--end", "999"},
       2,
       "--threads: 0 is out of range"},
      {{"bench", good, "--seconds", "0"}, 2, "--seconds: 0 is out of range"},
      {{"bench", good, "--seconds", "soon"}, 2, "--seconds: 'soon' is not a number"},
      {{"gen", dir_.file("x.hlvo"), "--layers", "1", "--dim", "64", "--hidden", "1", "--seed",
        "12345678901234567"},
       2,
       "--seed must be 1 to 16 hex digits (a 64-bit value), got 17"},
      // Files that cannot be used.
      {{"info", dir_.file("missing.hlvo")},
       1,
       "cannot open " + dir_.file("missing.hlvo") + ": No such file or directory"},
      {{"info", dir_.path()}, 1, "is a directory, not a regular file"},
      {{"info", "/dev/zero"}, 1, "/dev/zero is a character device, not a regular file"},
      {{"hash", "/dev/null", "--seed", zeros}, 1, "is a character device, not a regular file"},
      {{"info", dir_.file("empty.hlvo")}, 1, "too short to be a model: 0 bytes"},
      {{"info", dir_.file("short.hlvo")}, 1, "too short to be a model: 10 bytes"},
      {{"info", dir_.file("magic.hlvo")}, 1, "its magic is 484c564f32000000"},
      {{"info", header_file("l0.hlvo", 0, 64, 1, 408)}, 1, "bad header: layers is 0"},
      {{"info", header_file("d32.hlvo", 1, 32, 1, 408)},
       1,
       "bad header: dim is 32, must be a multiple of 64"},
      {{"info", header_file("hneg.hlvo", 1, 64, -1, 408)}, 1, "bad header: hidden is -1"},
      {{"info", header_file("huge.hlvo", 1 << 30, 1 << 30, 8, 24)},
       1,
       "more than 64 bits can count"},
      {{"info", header_file("long.hlvo", 1, 64, 1, 409)},
       1,
       "wrong size for 1 layer, dim 64, hidden 1: expected 408 bytes, found 409 (1 byte too "
       "many)"},
      {{"hash", header_file("cut.hlvo", 2, 64, 1, 408), "--seed", zeros},
       1,
       "expected 792 bytes, found 408 (384 bytes short)"},
  };
  // Errors go to stderr alone. An empty stdout is required in each case, so that a script reading
  // the output cannot take part of an error for a result.
  for (const auto &c : cases) {
    const tool_result r = run_tool(c.args);
    std::string line;
    for (const std::string &a : c.args) line += a + " ";
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << line << "\n" << r.err;
    EXPECT_EQ(r.out, "") << line;
  }

  // The setup is filled by position here, so the meaning of both values depends on the order of
  // the fields in tool_setup.
  tool_result r = run_tool({"hash", good, "--seed", zeros}, {0, "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write the output: No space left on device"), std::string::npos)
      << r.err;

  r = run_tool({"hash", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--seed"), std::string::npos);
}

// What a user or script gets for help and the version: the version from
// any place it is asked for, each command's own footer, and a failure when
// the text cannot be written.
TEST_F(Tool, HelpAndVersion) {
  // The version must be given even where the rest of the command would be refused: info and hash
  // lack their model, and "zz" is no valid seed. It is therefore answered before required
  // arguments and option values are checked.
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"--version"},
                                             {"-V"},
                                             {"info", "--version"},
                                             {"hash", "-V"},
                                             {"search", "--version", "--seed", "zz"}}) {
    const tool_result r = run_tool(args);
    EXPECT_EQ(r.status, 0) << args[0] << " " << r.err;
    EXPECT_EQ(r.out, HALVO_VERSION "\n") << args[0];
  }
  tool_result r = run_tool({"verify", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("MISMATCH"), std::string::npos) << r.out;
  // This hint belongs to the top-level help. In the help of a single command it would send the
  // reader to the page already being read, so it must be absent there and present below.
  EXPECT_EQ(r.out.find("Run 'halvo COMMAND --help'"), std::string::npos) << r.out;
  r = run_tool({"--help"});
  EXPECT_NE(r.out.find("Run 'halvo COMMAND --help'"), std::string::npos) << r.out;

  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"--help"}, {"verify", "--help"}, {"--version"}}) {
    r = run_tool(args, {.stdout_path = "/dev/full"});
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("cannot write the output: No space left on device"), std::string::npos)
        << r.err;
    // With stdout closed only the start of the message is compared, as the system's reason differs
    // from that of a full device. The status must still be 1, although help and version have
    // nothing else to do that could fail.
    r = run_tool(args, {.close_stdout = true});
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("cannot write the output"), std::string::npos) << r.err;
  }
}

}  // namespace
