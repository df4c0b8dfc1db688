/*
 * These tests start real child processes, for the most part /bin/sh scripts, and check what the
 * spawn functions report about them. Process::Spawn hands back a live child whose pipes, signals
 * and Wait the test drives itself, while RunProcess and CommandOutput run a child to its end and
 * return its collected output and status. The rest covers LookPath, MakePipe and
 * EnvironmentWithout, on which starting a child and talking to it depend. Several tests change
 * state of the whole test process (signal mask, working directory, environment) and put it back
 * before they end. Others read /proc, so they need Linux.
 */
#include "base/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/file.h"
#include "base/text.h"

namespace grellix::base {
namespace {

using namespace std::chrono;

// The empty list given to Without withholds nothing, so the script sees the test's own
// environment, PATH included. The stdio modes stay at their defaults; a test that needs another
// environment, directory or descriptor sets it on the returned options.
SpawnOptions Sh(std::string script) {
  SpawnOptions o(ChildEnv::Without({}));
  o.argv = {"/bin/sh", "-c", std::move(script)};
  return o;
}

TEST(SubprocessTest, CatRoundTripThroughPipes) {
  SpawnOptions o(ChildEnv::Without({}));
  // A bare name, so Spawn has to search PATH; the check that Path() starts with "/" shows that the
  // search gave an absolute path.
  o.argv = {"cat"};
  o.stdin_mode = o.stdout_mode = StdioMode::kPipe;
  auto p = Process::Spawn(std::move(o));
  ASSERT_TRUE(p) << p.error().what();
  auto ctx = Context::Background();
  EXPECT_EQ((*p)->Path().front(), '/');
  // The 12 bytes fit into the pipe's buffer, so the test can write them all before it reads
  // anything back. With much more text, cat could block on its full output while the test still
  // blocks on its input.
  ASSERT_TRUE((*p)->Stdin()->Write(ctx, "hello\nworld\n"));
  // cat runs until it sees the end of its input. Without this Close it would never exit, its
  // output would stay open, and ReadAll below would not return.
  ASSERT_TRUE((*p)->Stdin()->Close());
  EXPECT_EQ((*p)->Stdout()->ReadAll(ctx).value(), "hello\nworld\n");
  auto st = (*p)->Wait(ctx);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
  EXPECT_EQ(st->String(), "exit status 0");
  EXPECT_EQ((*p)->Wait(ctx)->exit_code, 0);  // cached
  // Once the child has been waited for, the system may give its pid to another process, so Signal
  // has to refuse instead of sending.
  EXPECT_EQ((*p)->Signal(SIGTERM).error().what(), "os: process already finished");
}

TEST(SubprocessTest, RunCapturesOutputEnvDirAndStatus) {
  auto ctx = Context::Background();
  // One script exercises each channel: stdout and stderr are told apart, pwd shows the directory,
  // read takes the line given as RunProcess's third argument, and the exit code is not zero.
  auto o = Sh("echo out:$FOO; echo err >&2; pwd; read line; echo got:$line; exit 3");
  // The child has no PATH set here. The script still works because echo, pwd, read and exit are
  // all built into the shell.
  o.env = ChildEnv::Entries({"FOO=bar"});
  o.dir = "/tmp";
  auto r = RunProcess(ctx, std::move(o), "input line\n");
  // A child that exits with 3 is still a successful run: the Result holds a value and the code is
  // found in status. An error is left for a child that could not be run to its end.
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->stdout_text, "out:bar\n/tmp\ngot:input line\n");
  EXPECT_EQ(r->stderr_text, "err\n");
  EXPECT_EQ(r->status.exit_code, 3);
  EXPECT_EQ(r->status.String(), "exit status 3");
}

TEST(SubprocessTest, ChildGetsOnlyStandardDescriptors) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Descriptors 0 to 2 must already be open in the test itself; otherwise the leaked one could
  // take a standard number and the loop below would not notice it.
  ASSERT_GE(leaked, 3);
  // The shell replaces $$ by its own pid, so the listing shows the descriptors of the process that
  // was spawned.
  auto r = RunProcess(Context::Background(), Sh("ls /proc/$$/fd"));
  ::close(leaked);
  ASSERT_TRUE(r) << r.error().what();
  // The shell's own descriptors: 0, 1, 2 and possibly the one ls uses for the directory.
  for (const std::string& fd : Fields(r->stdout_text)) {
    EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2") << "leaked fd " << fd;
  }
}

TEST(SubprocessTest, ChildHasEmptySignalMaskAndDefaults) {
  // The parent blocks SIGTERM (as the signal thread setup does) and ignores SIGINT.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // A child normally inherits the mask of the thread that starts it, so blocking SIGTERM on this
  // thread is enough to put Spawn to the test.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  struct sigaction ign = {}, old_int = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old_int);

  SpawnOptions o(ChildEnv::Without({}));
  o.argv = {"sleep", "30"};
  auto p = Process::Spawn(std::move(o));
  // Both settings are put back before the first ASSERT. A failing ASSERT returns from the test at
  // once and would otherwise leave SIGTERM blocked and SIGINT ignored for the tests that run after
  // it.
  sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(p) << p.error().what();

  auto r = RunProcess(Context::Background(), Sh("grep -E '^Sig(Blk|Ign)' /proc/self/status"));
  ASSERT_TRUE(r);
  // The mask is printed as 16 hexadecimal digits, one bit for each signal, so all zeros means that
  // nothing is blocked. The SigIgn line is only there to be shown when this check fails.
  EXPECT_NE(r->stdout_text.find("SigBlk:\t0000000000000000"), std::string::npos) << r->stdout_text;

  // This is the real proof for the child started under the blocked mask. Had it kept that mask,
  // SIGTERM would stay pending, sleep would run its full 30 seconds and exit normally, and the
  // signal checks below would fail.
  ASSERT_TRUE((*p)->Signal(SIGTERM));
  auto st = (*p)->Wait(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_EQ(st->String(), "signal: terminated");
}

TEST(SubprocessTest, WaitAndReadEndWithContext) {
  SpawnOptions o(ChildEnv::Without({}));
  o.argv = {"sleep", "30"};
  o.stdout_mode = StdioMode::kPipe;
  auto p = Process::Spawn(std::move(o));
  ASSERT_TRUE(p);
  // 50 ms against a child that sleeps for 30 s: the deadline is sure to pass first.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(50));
  auto st = (*p)->Wait(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrorKind::kDeadlineExceeded));
  char buf[8];
  // The same context is used again although it has expired. sleep writes nothing and keeps the
  // pipe open, so only the context can end this Read.
  auto n = (*p)->Stdout()->Read(ctx, buf, sizeof(buf));
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrorKind::kDeadlineExceeded));

  // A Wait that times out leaves the child running and still waitable, so the test has to end it
  // itself and then collect it with a context that has no deadline.
  ASSERT_TRUE((*p)->Kill());
  auto killed = (*p)->Wait(Context::Background());
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->String(), "signal: killed");
}

TEST(SubprocessTest, RunKillsChildWhenContextEnds) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(50));
  // Unlike Process::Wait in the test above, RunProcess leaves the caller no handle to the child.
  // The caller gets the context's error, not a result with a "killed" status.
  auto r = RunProcess(ctx, Sh("sleep 30"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrorKind::kDeadlineExceeded));
}

TEST(SubprocessTest, PipeCloseWakesReaderAndBrokenPipeIsAnError) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  // It starts as a success, so the check for a failure further down can only pass if the thread
  // really stored an error.
  Result<size_t> got = size_t{0};
  std::jthread reader([&] {
    char buf[4];
    got = pipe->reader->Read(Context::Background(), buf, sizeof(buf));
  });
  // This gives the thread time to block inside Read, so that Close has a waiting reader to wake.
  std::this_thread::sleep_for(milliseconds(20));
  ASSERT_TRUE(pipe->reader->Close());
  // The join has to come before got is looked at: it ends the thread's use of the variable and
  // makes its write visible here.
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrorKind::kClosed));
  EXPECT_EQ(got.error().what(), "read |0: file already closed");

  // The reader is gone: writing fails, and SIGPIPE does not kill the test.
  auto st = pipe->writer->Write(Context::Background(), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "write |1: broken pipe");
  // A pipe whose other end is gone and a pipe closed on this side share kClosed; only the message
  // tells them apart.
  EXPECT_TRUE(Is(st.error(), ErrorKind::kClosed));
  ASSERT_TRUE(pipe->writer->Close());
  EXPECT_EQ(pipe->writer->Write("y").error().what(), "write |1: file already closed");
}

TEST(SubprocessTest, LookPath) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->front(), '/');
  // A name that contains a slash is not searched for in PATH; it comes back as it was given.
  EXPECT_EQ(LookPath("/bin/sh").value(), "/bin/sh");

  auto missing = LookPath("grellix-no-such-tool");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(),
            "exec: \"grellix-no-such-tool\": executable file not found in $PATH");
  EXPECT_TRUE(Is(missing.error(), ErrorKind::kNotFound));
  // The second argument takes the place of $PATH for this search, so even sh is not found.
  EXPECT_EQ(LookPath("sh", std::string("/nonexistent")).error().what(),
            "exec: \"sh\": executable file not found in $PATH");
  // With an explicit path the message gives the system's reason and does not speak of $PATH.
  EXPECT_EQ(LookPath("/nonexistent/tool").error().what(),
            "exec: \"/nonexistent/tool\": no such file or directory");
  // The entries are tried from left to right; /tmp has no sh, so the search goes on to /bin.
  EXPECT_EQ(LookPath("sh", std::string("/tmp:/bin")).value(), "/bin/sh");

  SpawnOptions missing_tool(ChildEnv::Without({}));
  missing_tool.argv = {"grellix-no-such-tool"};
  auto spawn = Process::Spawn(std::move(missing_tool));
  ASSERT_FALSE(spawn);
  // Spawn passes on the kind of the failed search, so a caller can recognise a missing program
  // without a LookPath of its own.
  EXPECT_TRUE(Is(spawn.error(), ErrorKind::kNotFound));
}

TEST(SubprocessTest, RelativePathHitIsRefused) {
  // mkdtemp writes the name it made over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/grellix-lookpath-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string tool = dir + "/tool";
  // The file stays empty, as nothing runs it; the execute bits of 0755 are what makes it a match
  // for the search.
  int fd = ::open(tool.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  ASSERT_GE(fd, 0);
  ::close(fd);
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // "." comes first and holds the tool, so the search must stop with a refusal. If it skipped the
  // entry and went on to /bin, the error would be the "not found in $PATH" one.
  auto r = LookPath("tool", std::string(".:/bin"));
  // The working directory belongs to the whole process, so it is restored before the result is
  // checked.
  ASSERT_EQ(chdir(old_cwd), 0);
  ::unlink(tool.c_str());
  ::rmdir(dir.c_str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(),
            "exec: \"tool\": cannot run executable found relative to current directory");
}

// issue 35: a working directory that cannot be entered is named as such, not as a failed exec
// of a program that is there.
TEST(SubprocessTest, AWorkingDirectoryThatCannotBeEnteredIsNamed) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "grellix-spawn-dir-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  // A plain file, used below as a working directory to provoke "not a directory", which is a
  // different failure from a missing one.
  const std::string file = dir + "/plain";
  ::close(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  struct Case {
    std::string dir, error;  // empty: the child runs
  } cases[] = {
      {dir + "/missing", "chdir " + dir + "/missing: no such file or directory"},
      {dir + "/missing/deeper", "chdir " + dir + "/missing/deeper: no such file or directory"},
      {file, "chdir " + file + ": not a directory"},
      {dir, ""},
  };
  for (const auto& c : cases) {
    // /bin/sh exists in every case, so only the change of directory can fail, and the error must
    // name that directory and not the shell.
    auto o = Sh("exit 0");
    o.dir = c.dir;
    auto p = Process::Spawn(std::move(o));
    if (c.error.empty()) {
      ASSERT_TRUE(p) << p.error().what();
      EXPECT_TRUE((*p)->Wait(Context::Background())->Success());
    } else {
      ASSERT_FALSE(p) << c.dir;
      EXPECT_EQ(p.error().what(), c.error);
      // issue 38: no retry can enter it.
      EXPECT_TRUE(IsLastingStartError(p.error())) << c.dir;
    }
  }
  // A program that cannot be run in a good directory is still the program's failure.
  const std::string script = dir + "/bad-interpreter";
  {
    int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0700);
    ASSERT_GE(fd, 0);
    // The kernel answers the exec of such a script with "no such file" although the script itself
    // is there. The expected message therefore adds which interpreter is missing.
    const std::string text = "#!/nonexistent/interpreter\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  SpawnOptions o(ChildEnv::Without({}));
  o.argv = {script};
  o.dir = dir;
  auto p = Process::Spawn(std::move(o));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().what(), "fork/exec " + script +
                                  ": no such file or directory (the interpreter its first line "
                                  "names, \"/nonexistent/interpreter\", is missing)");
  EXPECT_TRUE(IsLastingStartError(p.error()));
  ::unlink(script.c_str());
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
}

// issue 41: a program given by its path that no retry can start is a lasting start error that
// names it: missing, a directory, not executable, a loop of links, a file the system cannot
// run (exec format error), a script whose interpreter is not there.
TEST(SubprocessTest, AProgramThatCannotStartIsALastingErrorNamingIt) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "grellix-spawn-prog-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  // Creates a file in the test's directory and returns its path, so the table below can make its
  // files while it is being initialised. The mode decides which failure follows: 0644 lacks the
  // execute bits, 0755 has them.
  auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    return path;
  };
  std::filesystem::create_directory(dir + "/adir");
  // The link points at itself, so resolving it never ends and the system gives up with its error
  // for too many links.
  std::filesystem::create_symlink(dir + "/loop", dir + "/loop");
  struct Case {
    std::string path, reason;
  } cases[] = {
      {dir + "/nothere", "no such file or directory"},
      {dir + "/adir", "is a directory"},
      {write("noexec", "#!/bin/sh\nexit 0\n", 0644), "permission denied"},
      {dir + "/loop", "too many levels of symbolic links"},
      {write("garbage", std::string("\x01\x02\x03\x04garbage\n"), 0755), "exec format error"},
      // issue 76: a script that is there names the interpreter that is not, a carriage return
      // of Windows line ends included.
      {write("bad-interpreter", "#!/nonexistent/interpreter\n", 0755),
       "no such file or directory (the interpreter its first line names, "
       "\"/nonexistent/interpreter\", is missing)"},
      {write("crlf", "#!/bin/sh\r\nexec cat\r\n", 0755),
       "no such file or directory (the interpreter its first line names, \"/bin/sh\\r\", is "
       "missing; the line ends with a carriage return: convert the file to Unix line ends)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The child would get an empty environment. That does no harm here, as each program is given
    // by its full path and no PATH is needed.
    SpawnOptions o(ChildEnv::Entries({}));
    o.argv = {c.path};
    auto p = Process::Spawn(std::move(o));
    ASSERT_FALSE(p);
    // Path and reason are looked for separately, which leaves the wording around them free to
    // change.
    EXPECT_NE(p.error().what().find(c.path), std::string::npos) << p.error().what();
    EXPECT_NE(p.error().what().find(c.reason), std::string::npos) << p.error().what();
    EXPECT_TRUE(IsLastingStartError(p.error())) << p.error().what();
  }
  std::filesystem::remove_all(dir);
}

TEST(SubprocessTest, GivenDescriptorsAndNewSession) {
  char path[] = "/tmp/grellix-spawn-log-XXXXXX";
  int log = mkstemp(path);
  ASSERT_GE(log, 0);
  ASSERT_EQ(write(log, "old\n", 4), 4);
  // A second opening of the same file has an offset of its own that starts at 0. O_APPEND makes
  // the child's writes go to the end; without it they would overwrite "old".
  int append = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(append, 0);
  // The sixth field of /proc/PID/stat is the session id. Splitting at spaces works because the
  // program name in the second field, the shell's, holds none.
  auto o = Sh("echo out; echo err >&2; cut -d' ' -f6 /proc/$$/stat");
  o.stdin_mode = StdioMode::kNull;
  o.stdout_mode = o.stderr_mode = StdioMode::kFd;
  // Both streams share one descriptor, so the lines land in the file in the order in which the
  // script writes them.
  o.stdout_fd = o.stderr_fd = append;
  o.new_session = true;
  // The parent closes its copy right after this call and the child still writes to the log, so the
  // child must hold a copy of its own.
  auto p = Process::Spawn(std::move(o));
  ::close(append);
  ASSERT_TRUE(p) << p.error().what();
  ASSERT_TRUE((*p)->Wait(Context::Background())->Success());
  char buf[256];
  // The earlier write left this descriptor's offset at 4; pread with offset 0 reads from the start
  // without regard to it.
  ssize_t n = pread(log, buf, sizeof(buf), 0);
  ::close(log);
  ::unlink(path);
  ASSERT_GT(n, 0);
  std::string text(buf, static_cast<size_t>(n));
  // rfind with position 0 can only match at the start, so this is a prefix test: the old line is
  // still there, followed by the child's two lines.
  EXPECT_EQ(text.rfind("old\nout\nerr\n", 0), 0u) << text;
  // The child leads a session of its own: its session id is its pid.
  EXPECT_NE(text.find("\n" + std::to_string((*p)->Pid()) + "\n"), std::string::npos) << text;
}

TEST(SubprocessTest, CommandOutput) {
  // The answer joins stdout and stderr and is trimmed at its two ends only: " out \nerr\n" becomes
  // "out \nerr", with the inner space kept. A failed command gives its output as the error text
  // ("usage"), and the exit status only if it printed nothing.
  struct {
    std::string script;
    std::string output;
    std::string error;     // empty: it succeeds
    milliseconds timeout;  // short only where the time-out is the outcome
  } cases[] = {
      {"echo ' out '; echo err >&2", "out \nerr", "", milliseconds(30000)},
      {"echo usage >&2; exit 2", "usage", "usage", milliseconds(30000)},
      {"exit 3", "", "exit status 3", milliseconds(30000)},
      {"exec sleep 30", "", "timed out after 200ms", milliseconds(200)},  // killed at the time-out
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.script);
    auto got = CommandOutput("/bin/sh", {"-c", tc.script}, tc.timeout, ChildEnv::Without({}),
                             kHelpOutputLimit, /*own_session=*/false);
    EXPECT_EQ(got.output, tc.output);
    // An empty error in the table stands for success, so the two sides must agree before the error
    // text is compared.
    ASSERT_EQ(got.status.has_value(), tc.error.empty());
    if (!got.status) {
      EXPECT_EQ(got.status.error().what(), tc.error);
    }
  }
}

// issue 41: the answer is what the direct child wrote, at most the limit (its tail); what it
// printed before it closed its output stays when it then outlives the time-out.
TEST(SubprocessTest, CommandOutputIsTheDirectChildsCapped) {
  // The first case expects the last 256 bytes: 243 times x, a newline, the 11 characters of the
  // answer and a final newline, hence the 13 taken off. Trimming then drops that last newline. In
  // the second case the shell closes both its outputs, so reading ends early while the shell
  // itself still waits for sleep.
  struct {
    std::string name, script;
    std::chrono::nanoseconds timeout;
    std::string output, error;
  } cases[] = {
      {"more than the limit, then the answer",
       "head -c 1048576 /dev/zero | tr '\\0' x; echo; echo 'quarn 9.9.9'", seconds(25),
       std::string(256 - 13, 'x') + "\nquarn 9.9.9", ""},
      {"prints, closes its output, outlives the time-out",
       "echo 'quarn 9.9.9'; exec >&- 2>&-; sleep 30", seconds(1), "quarn 9.9.9",
       "timed out after 1s"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = CommandOutput("/bin/sh", {"-c", tc.script}, tc.timeout, ChildEnv::Without({}),
                             kVersionOutputLimit, /*own_session=*/true);
    EXPECT_EQ(got.output, tc.output);
    ASSERT_EQ(got.status.has_value(), tc.error.empty());
    if (!got.status) {
      EXPECT_EQ(got.status.error().what(), tc.error);
      EXPECT_TRUE(Is(got.status.error(), ErrorKind::kTimeout));
    }
  }
}

// Gone, or a zombie its new parent has yet to reap.
bool ProcessGone(pid_t pid) {
  std::string stat;
  if (auto text = ReadFile("/proc/" + std::to_string(pid) + "/stat")) stat = *text;
  // The program name stands in parentheses and may itself hold spaces or a ")", so the last ")" is
  // the one to count from. In "123 (sleep) Z 1" the state letter is two characters after it.
  auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

// issue 38: a wrapper that leaves a child holding its output still gives its answer once it
// has exited, and in a session of its own that child ends with it.
TEST(SubprocessTest, CommandOutputOfAWrapperThatLeavesAChildBehind) {
  // The test's own pid is part of the name, so two runs at the same time do not share the file.
  const std::string pid_file =
      (std::filesystem::temp_directory_path() / ("grellix-co-" + std::to_string(::getpid())))
          .string();
  // The background sleep inherits the shell's output, so the pipe stays open for 30 seconds after
  // the shell is gone. Waiting for the end of the output would exceed the 25 second limit; $!
  // records the sleep's pid for the check at the end.
  struct {
    std::string script;
    bool ok;
    std::string text;
  } cases[] = {
      {"sleep 30 & echo $! > " + pid_file + "; echo 'quarn 9.9.9'; exit 0", true, "quarn 9.9.9"},
      {"sleep 30 & echo $! > " + pid_file + "; echo no >&2; exit 2", false, "no"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.script);
    // Removes what the case before left, so that an old pid cannot be mistaken for the new one.
    std::filesystem::remove(pid_file);
    // Far beyond any wait: only an answer taken once the wrapper exited can pass.
    auto got = CommandOutput("/bin/sh", {"-c", tc.script}, seconds(25), ChildEnv::Without({}),
                             kHelpOutputLimit, /*own_session=*/true);
    ASSERT_EQ(got.status.has_value(), tc.ok) << got.output;
    EXPECT_EQ(got.status ? got.output : std::string(got.status.error().what()), tc.text);
    auto pid_text = ReadFile(pid_file);
    ASSERT_TRUE(pid_text && !pid_text->empty());
    pid_t pid = std::stoi(*pid_text);
    bool gone = false;
    // At most 500 rounds of 10 ms, about 5 seconds. That is well below the 30 seconds of the
    // sleep, so it cannot pass by simply running out.
    for (int i = 0; i < 500 && !(gone = ProcessGone(pid)); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone) << "sleep " << pid << " outlived the wrapper";
  }
  std::filesystem::remove(pid_file);
}

// issue 38: the child gets exactly the environment given.
TEST(SubprocessTest, CommandOutputTakesTheEnvironment) {
  // "${A-unset}" gives "unset" only for a variable that does not exist, not for an empty one.
  // EnvironmentWithout turns the list into {"A=1"}, so B must be absent and not merely empty.
  auto got = CommandOutput(
      "/bin/sh", {"-c", "echo \"${A-unset} ${B-unset}\""}, seconds(10),
      ChildEnv::Entries(EnvironmentWithout({"B"}, std::vector<std::string>{"A=1", "B=2"})),
      kHelpOutputLimit, /*own_session=*/false);
  ASSERT_TRUE(got.status) << got.status.error().what();
  EXPECT_EQ(got.output, "1 unset");
}

// issue 41: every spawn names its child's environment; each choice gives what it says, for
// every spawn helper (Process::Spawn, RunProcess, CommandOutput).
TEST(SubprocessTest, EveryChildEnvironmentIsWhatItsCallerNamed) {
  ASSERT_EQ(::setenv("GRELLIX_SPAWN_KEPT", "kept", 1), 0);
  ASSERT_EQ(::setenv("GRELLIX_SPAWN_WITHHELD", "withheld", 1), 0);
  const std::string script = "echo \"${GRELLIX_SPAWN_KEPT-unset} ${GRELLIX_SPAWN_WITHHELD-unset}\"";
  struct Case {
    std::string name;
    // A function and not a value, because each case starts three children and each of them is
    // given a ChildEnv built for it.
    std::function<ChildEnv()> env;
    std::string want;
  };
  const Case cases[] = {
      {"entries", [] { return ChildEnv::Entries({"GRELLIX_SPAWN_KEPT=given"}); }, "given unset"},
      {"without the withheld set", [] { return ChildEnv::Without({"GRELLIX_SPAWN_WITHHELD"}); },
       "kept unset"},
      {"the whole environment, for the runtime", [] { return ChildEnv::WholeForRuntime(); },
       "kept withheld"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions o(c.env());
    o.argv = {"/bin/sh", "-c", script};
    o.stdout_mode = StdioMode::kPipe;
    auto p = Process::Spawn(std::move(o));
    ASSERT_TRUE(p) << p.error().what();
    // The output is read to its end before Wait, the order that also holds for a child that writes
    // more than the pipe can buffer.
    auto spawned = (*p)->Stdout()->ReadAll(Context::Background());
    ASSERT_TRUE((*p)->Wait(Context::Background()));
    EXPECT_EQ(spawned.value_or(""), c.want + "\n");

    SpawnOptions r(c.env());
    r.argv = {"/bin/sh", "-c", script};
    auto ran = RunProcess(Context::Background(), std::move(r));
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->stdout_text, c.want + "\n");

    auto answer = CommandOutput("/bin/sh", {"-c", script}, seconds(10), c.env(), kHelpOutputLimit,
                                /*own_session=*/false);
    // No newline is expected here, unlike for the two helpers above, because CommandOutput trims
    // its answer.
    EXPECT_EQ(answer.output, c.want);
  }
  ::unsetenv("GRELLIX_SPAWN_KEPT");
  ::unsetenv("GRELLIX_SPAWN_WITHHELD");
}

TEST(SubprocessTest, EnvironmentWithout) {
  // A name must match the whole text before the first "=": "B" removes "B=2" but not "BB=3", and
  // "C=x=A" is not taken for an entry named A. Entries that stay keep their order.
  struct {
    std::vector<std::string> names;
    std::vector<std::string> entries;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"A=1", "B=2"}, {"A=1", "B=2"}},
      {{"B"}, {"A=1", "B=2", "BB=3"}, {"A=1", "BB=3"}},
      {{"A", "B"}, {"A=1", "B=", "C=x=A"}, {"C=x=A"}},
      {{"A"}, {"A", "AB=1"}, {"AB=1"}},  // an entry without '=' is named by all of it
  };
  for (const auto& tc : cases) EXPECT_EQ(EnvironmentWithout(tc.names, tc.entries), tc.want);
  // The process's own environment by default.
  ::setenv("GRELLIX_ENV_WITHOUT_TEST", "x", 1);
  // An empty list of names removes nothing, so the variable set above must show up.
  auto all = EnvironmentWithout({});
  EXPECT_NE(std::find(all.begin(), all.end(), "GRELLIX_ENV_WITHOUT_TEST=x"), all.end());
  auto without = EnvironmentWithout({"GRELLIX_ENV_WITHOUT_TEST"});
  EXPECT_EQ(std::find(without.begin(), without.end(), "GRELLIX_ENV_WITHOUT_TEST=x"), without.end());
  ::unsetenv("GRELLIX_ENV_WITHOUT_TEST");
}

}  // namespace
}  // namespace grellix::base
