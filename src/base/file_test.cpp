#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace grellix::base {
namespace {

mode_t CurrentUmask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/grellix-file-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

  int CountEntries() const {
    int n = 0;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
    }
    closedir(d);
    return n;
  }

  std::string dir_;
};

TEST_F(FileTest, WriteReplacesWithMode) {
  std::string path = dir_ + "/state.yaml";
  ASSERT_TRUE(WriteFile(path, "one", 0644, FileModeRule::kExact));
  ASSERT_TRUE(WriteFile(path, "two\n", 0600, FileModeRule::kExact));
  EXPECT_EQ(ReadFile(path).value(), "two\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(CountEntries(), 1);  // no temporary file left behind
  EXPECT_TRUE(FileExists(path));
}

TEST_F(FileTest, WriteFailureLeavesNothing) {
  // The target is a directory: refused before anything is created.
  std::string target = dir_ + "/sub";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((target + "/x").c_str(), 0755), 0);
  auto st = WriteFile(target, "data", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "write " + target + ": is a directory");
  EXPECT_EQ(CountEntries(), 1);

  auto missing_dir = WriteFile(dir_ + "/nope/file", "x", 0600);
  ASSERT_FALSE(missing_dir);
  EXPECT_TRUE(Is(missing_dir.error(), ErrorKind::kNotFound));
}

TEST_F(FileTest, ReadErrorsAreGoLike) {
  std::string path = dir_ + "/missing";
  auto r = ReadFile(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "open " + path + ": no such file or directory");
  EXPECT_TRUE(Is(r.error(), ErrorKind::kNotFound));
  EXPECT_FALSE(FileExists(path));

  ASSERT_TRUE(WriteFile(path, "abc", 0600));
  EXPECT_EQ(ReadFile(path).value(), "abc");
  ASSERT_TRUE(WriteFile(path, "d", 0600));  // replaces
  EXPECT_EQ(ReadFile(path).value(), "d");
}

// issue 76: a key file saved with a byte-order mark (Notepad, PowerShell's utf8) gives the key
// without it; its blanks and line end are dropped as before.
TEST_F(FileTest, ASecretFileLosesItsByteOrderMark) {
  std::string path = dir_ + "/key";
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"\xEF\xBB\xBFrk-1\r\n", "rk-1"},
           {"rk-1\n", "rk-1"},
           {" \xEF\xBB\xBFrk-1", "\xEF\xBB\xBFrk-1"},  // only a leading mark is an editor's
           {"\xEF\xBB\xBF", ""}}) {
    ASSERT_TRUE(WriteFile(path, text, 0600));
    EXPECT_EQ(ReadUserSecretFile(path).value(), want) << text;
  }
  EXPECT_FALSE(ReadUserSecretFile(dir_ + "/missing"));
}

// A file a user names is read once and within bounds whatever it is.
TEST_F(FileTest, ReadUserFileIsBoundedInSizeTimeAndKind) {
  using std::chrono::milliseconds;
  std::string small = dir_ + "/small";
  ASSERT_TRUE(WriteFile(small, "key\n", 0600));
  EXPECT_EQ(ReadUserFile(small, 16, milliseconds(100)).value(), "key\n");

  std::string big = dir_ + "/big";
  ASSERT_TRUE(WriteFile(big, std::string(1 << 20, 'x'), 0600));
  auto r = ReadUserFile(big, kUserSecretFileLimit, milliseconds(100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "read " + big + ": larger than 65536 bytes");
  EXPECT_EQ(ReadUserFile(big, kUserConfigFileLimit, milliseconds(100)).value().size(), 1u << 20);

  struct Case {
    std::string path;
    std::string want;
  };
  for (const Case& c :
       {Case{"/dev/zero", "read /dev/zero: is a device, not a file"},
        Case{"/dev/null", "read /dev/null: is a device, not a file"},
        Case{dir_, "read " + dir_ + ": is a directory"},
        Case{dir_ + "/missing", "open " + dir_ + "/missing: no such file or directory"}}) {
    auto got = ReadUserFile(c.path, 64, milliseconds(100));
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().what(), c.want);
  }

  // A FIFO nobody writes ends at once and says so (issue 35), it does not hang.
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto no_writer = ReadUserFile(fifo, 64, milliseconds(100));
  ASSERT_FALSE(no_writer);
  EXPECT_EQ(no_writer.error().what(), "read " + fifo + ": no writer and no data");

  // A pipe is read to its end; one that stays open and silent fails after the bound; one
  // that never stops is cut at the cap.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "abc", 3), 3);
  close(p[1]);
  EXPECT_EQ(ReadUserFile("/dev/fd/" + std::to_string(p[0]), 64, milliseconds(100)).value(), "abc");
  close(p[0]);
  ASSERT_EQ(pipe(p), 0);
  auto silent = ReadUserFile("/dev/fd/" + std::to_string(p[0]), 64, milliseconds(50));
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().what().find("no data for 50ms"), std::string::npos)
      << silent.error().what();
  std::string flood(128, 'y');
  ASSERT_EQ(write(p[1], flood.data(), flood.size()), 128);
  auto cut = ReadUserFile("/dev/fd/" + std::to_string(p[0]), 64, milliseconds(50));
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().what().find("larger than 64 bytes"), std::string::npos);
  close(p[0]);
  close(p[1]);
}

// issue 35: the bound is on silence, not on the whole read. A producer that starts late and
// then writes a piece at a time, each gap shorter than the bound but all of them together
// much longer, is read to its end; so is a FIFO whose writer is already waiting.
TEST_F(FileTest, ReadUserFileWaitsForAProducerThatKeepsWriting) {
  using std::chrono::milliseconds;
  const milliseconds silence(2000);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::jthread producer([fd = p[1]] {
    std::this_thread::sleep_for(milliseconds(300));
    for (int i = 0; i < 12; ++i) {
      std::string line = "line " + std::to_string(i) + "\n";
      EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      std::this_thread::sleep_for(milliseconds(250));
    }
    close(fd);
  });
  auto got = ReadUserFile("/dev/fd/" + std::to_string(p[0]), 4096, silence);
  producer.join();
  close(p[0]);
  ASSERT_TRUE(got) << got.error().what();
  std::string want;
  for (int i = 0; i < 12; ++i) want += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(*got, want);

  // O_RDWR makes the writer present without waiting for the reader.
  std::string fifo = dir_ + "/slow-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::latch writer_open(1);
  std::jthread writer([&] {
    int fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    writer_open.count_down();
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(write(fd, "secret", 6), 6);
    std::this_thread::sleep_for(milliseconds(300));
    close(fd);
  });
  writer_open.wait();
  auto from_fifo = ReadUserFile(fifo, 64, silence);
  writer.join();
  ASSERT_TRUE(from_fifo) << from_fifo.error().what();
  EXPECT_EQ(*from_fifo, "secret");
}

// issue 48: the read of a user source is bounded as a whole, not only between bytes: a
// producer that trickles one byte at a time, each gap far below the silence bound, is cut at
// the total bound and says so, whether it is a FIFO or a pipe.
TEST_F(FileTest, ReadUserFileIsBoundedAsAWhole) {
  using std::chrono::milliseconds;
  struct Source {
    std::string name;
    // Gives the path to read and the descriptor the producer writes to.
    std::function<std::pair<std::string, int>()> open;
  };
  const std::vector<Source> sources = {
      {"fifo",
       [&] {
         std::string fifo = dir_ + "/trickle-fifo";
         EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
         // Read-write: the writer is there before the reader opens it.
         return std::pair{fifo, open(fifo.c_str(), O_RDWR | O_CLOEXEC)};
       }},
      {"pipe",
       [] {
         int p[2];
         EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
         return std::pair{"/dev/fd/" + std::to_string(p[0]), p[1]};
       }},
  };
  for (const auto& src : sources) {
    for (milliseconds every : {milliseconds(1), milliseconds(20)}) {
      SCOPED_TRACE(src.name + " a byte every " + std::to_string(every.count()) + "ms");
      auto [path, fd] = src.open();
      ASSERT_GE(fd, 0);
      std::jthread producer([fd = fd, every](std::stop_token stop) {
        while (!stop.stop_requested()) {
          if (write(fd, "x", 1) != 1) break;
          std::this_thread::sleep_for(every);
        }
      });
      auto got = ReadUserFile(path, 1 << 20, milliseconds(5000), milliseconds(300));
      producer.request_stop();
      producer.join();
      close(fd);
      if (path.rfind("/dev/fd/", 0) == 0) close(std::stoi(path.substr(8)));
      ASSERT_FALSE(got) << got->size() << " bytes read";
      EXPECT_EQ(got.error().what(), "read " + path + ": not complete after 300ms");
      (void)std::system(("rm -f '" + dir_ + "/trickle-fifo'").c_str());
    }
  }

  // Within the total bound a trickle is read to its end.
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  std::jthread producer([fd = p[1]] {
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(write(fd, "y", 1), 1);
      std::this_thread::sleep_for(milliseconds(5));
    }
    close(fd);
  });
  auto whole =
      ReadUserFile("/dev/fd/" + std::to_string(p[0]), 64, milliseconds(5000), milliseconds(30000));
  producer.join();
  close(p[0]);
  ASSERT_TRUE(whole) << whole.error().what();
  EXPECT_EQ(*whole, std::string(10, 'y'));
}

TEST_F(FileTest, WriteKeepsTheModeOfOurOwnFile) {
  std::string target = dir_ + "/target";
  ASSERT_TRUE(WriteFile(target, "keep", 0600));
  ASSERT_TRUE(WriteFile(target, "x", 0644));
  struct stat sb;
  ASSERT_EQ(stat(target.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(target).value(), "x");
}

TEST_F(FileTest, WriteOnlyWhereNothingIsCreatesOnce) {
  std::string path = dir_ + "/new";
  ASSERT_TRUE(WriteFile(path, "one", 0600, FileModeRule::kUmask, IfExists::kFail));
  EXPECT_EQ(ReadFile(path).value(), "one");
  struct stat sb;
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u & ~CurrentUmask());
  auto st = WriteFile(path, "two", 0600, FileModeRule::kUmask, IfExists::kFail);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "create " + path + ": file exists");
  EXPECT_TRUE(Is(st.error(), ErrorKind::kExists));
  EXPECT_EQ(ReadFile(path).value(), "one");
  EXPECT_EQ(CountEntries(), 1);
}

// Runs op in a child and gives what it printed; fails the row when the child is not done within
// a generous bound (a blocking open would hang it).
std::string RunBounded(const std::function<std::string()>& op, const std::string& row) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    std::string text = op();
    (void)!write(p[1], text.data(), text.size());
    _exit(0);
  }
  close(p[1]);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    struct pollfd pfd {
      p[0], POLLIN, 0
    };
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
      ADD_FAILURE() << row << ": still running after 20s";
      kill(pid, SIGKILL);
      break;
    }
    char buf[512];
    ssize_t n = read(p[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

// issue 41: every kind of path that is not a regular file, for the reader, the writer (replace
// and create) and the append: refused at once with what is there, left as it was, nothing
// written through it.
TEST_F(FileTest, OwnFileKindTable) {
  struct Kind {
    std::string name;
    std::string words;
    std::function<void(const std::string&)> plant;
  };
  const std::string target = dir_ + "/target";
  std::vector<int> held;
  const std::vector<Kind> kinds = {
      {"fifo with a writer", "is a FIFO, not a regular file",
       [&](const std::string& p) {
         ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
         // Read-write: both ends are held, as a planted reader and writer would.
         held.push_back(open(p.c_str(), O_RDWR | O_NONBLOCK));
         (void)!write(held.back(), "x", 1);
       }},
      {"fifo without a writer", "is a FIFO, not a regular file",
       [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"directory", "is a directory",
       [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
      {"link to a regular file", "is a symbolic link (not followed)",
       [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); }},
      {"dangling link", "is a symbolic link (not followed)",
       [&](const std::string& p) {
         ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), p.c_str()), 0);
       }},
  };
  struct Op {
    std::string name;
    std::string verb;
    std::function<std::string(const std::string&)> run;
  };
  auto text = [](const Status& st) { return st ? std::string("ok") : st.error().what(); };
  const std::vector<Op> ops = {
      {"read", "read",
       [](const std::string& p) {
         auto r = ReadFile(p);
         return r ? "ok:" + *r : r.error().what();
       }},
      {"replace", "write", [&](const std::string& p) { return text(WriteFile(p, "new", 0600)); }},
      {"create", "write",
       [&](const std::string& p) {
         return text(WriteFile(p, "new", 0600, FileModeRule::kUmask, IfExists::kFail));
       }},
      {"append", "append",
       [&](const std::string& p) { return text(AppendFile(p, "new\n", 0600)); }},
      // issue 48: the same writer, given the directory open and a name in it.
      {"replace in an open directory", "write",
       [&](const std::string& p) {
         UniqueFd dir(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         return text(WriteFileAt(dir.Get(), "own", p, "new", 0600));
       }},
  };
  for (const auto& k : kinds) {
    for (const auto& op : ops) {
      const std::string row = k.name + " x " + op.name;
      const std::string path = dir_ + "/own";
      ASSERT_TRUE(WriteFile(target, "keep", 0600)) << row;
      k.plant(path);
      struct stat before;
      ASSERT_EQ(lstat(path.c_str(), &before), 0) << row;
      std::string got = RunBounded([&] { return op.run(path); }, row);
      EXPECT_EQ(got, op.verb + " " + path + ": " + k.words) << row;
      struct stat after;
      ASSERT_EQ(lstat(path.c_str(), &after), 0) << row;
      EXPECT_EQ(after.st_ino, before.st_ino) << row << ": what was there stays";
      EXPECT_EQ(ReadFile(target).value(), "keep") << row;
      EXPECT_FALSE(FileExists(dir_ + "/nowhere")) << row;
      for (int fd : held) close(fd);
      held.clear();
      (void)std::system(("rm -rf '" + path + "'").c_str());
      EXPECT_EQ(CountEntries(), 1) << row << ": a temporary file is left";
    }
  }
}

// issue 41: a write that fails part-way (here the file-size limit, which holds for root too)
// leaves the old file as it was and no temporary file; an append that fails says so.
TEST_F(FileTest, FailedWriteLeavesTheOldFile) {
  const std::string path = dir_ + "/profile.yaml";
  const std::string old = "# hand-written, keep me\ncontrol_plane: {}\n";
  ASSERT_TRUE(WriteFile(path, old, 0600));
  for (const auto& [rule, if_exists] : {std::pair{FileModeRule::kUmask, IfExists::kReplace},
                                        std::pair{FileModeRule::kExact, IfExists::kReplace}}) {
    for (rlim_t limit : {0, 16}) {
      std::string got = RunBounded(
          [&] {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl {
              limit, limit
            };
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return std::string("setrlimit failed");
            auto st = WriteFile(path, std::string(4096, 'n'), 0600, rule, if_exists);
            return st ? std::string("ok") : st.error().what();
          },
          "limit " + std::to_string(limit));
      EXPECT_EQ(got, "write " + path + ": file too large") << limit;
      EXPECT_EQ(ReadFile(path).value(), old) << limit;
      EXPECT_EQ(CountEntries(), 1) << limit;
    }
  }
  std::string appended = RunBounded(
      [&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl {
          0, 0
        };
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return std::string("setrlimit failed");
        auto st = AppendFile(path, "line\n", 0600);
        return st ? std::string("ok") : st.error().what();
      },
      "append");
  EXPECT_EQ(appended, "write " + path + ": file too large");
  EXPECT_EQ(ReadFile(path).value(), old);
}

TEST_F(FileTest, ReadIsBoundedInSize) {
  const std::string path = dir_ + "/big";
  ASSERT_TRUE(WriteFile(path, std::string(100, 'x'), 0600));
  EXPECT_EQ(ReadFile(path, 100).value().size(), 100u);
  auto r = ReadFile(path, 99);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "read " + path + ": larger than 99 bytes");
}

// ReadFileAt reads a name in an open directory with ReadFile's rules: a link is refused, the
// path given names the file in errors.
TEST_F(FileTest, ReadFileAtReadsInTheOpenDirectory) {
  ASSERT_TRUE(WriteFile(dir_ + "/page", "text", 0600));
  ASSERT_EQ(::symlink((dir_ + "/page").c_str(), (dir_ + "/link").c_str()), 0);
  UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  EXPECT_EQ(ReadFileAt(dir.Get(), "page", "shown/page").value_or(""), "text");
  auto link = ReadFileAt(dir.Get(), "link", "shown/link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().what(), "read shown/link: is a symbolic link (not followed)");
  auto big = ReadFileAt(dir.Get(), "page", "shown/page", 3);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().what(), "read shown/page: larger than 3 bytes");
}

TEST_F(FileTest, AppendCreatesAndAppends) {
  const std::string path = dir_ + "/history.md";
  ASSERT_TRUE(AppendFile(path, "a\n", 0600));
  ASSERT_TRUE(AppendFile(path, "b\n", 0600));
  EXPECT_EQ(ReadFile(path).value(), "a\nb\n");
  auto fd = OpenAppendFile(path, 0600);
  ASSERT_TRUE(fd) << fd.error().what();
  EXPECT_EQ(fcntl(fd->Get(), F_GETFL) & O_NONBLOCK, 0);
}

// issue 35: a file at the path that someone else can rewrite (another user's, or a second
// name of a file) is not written in place; a new file of our own takes its place.
TEST_F(FileTest, WriteLeavesNoFileOthersCanRewrite) {
  const std::string shared = dir_ + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const bool root = geteuid() == 0;
  struct Case {
    std::string name;
    uid_t owner;  // of the planted file
    bool hard_link;
  };
  std::vector<Case> cases = {{"own", geteuid(), false}, {"own-linked", geteuid(), true}};
  if (root) cases.push_back({"nobody", 65534, false});
  for (const auto& c : cases) {
    const std::string path = shared + "/" + c.name;
    ASSERT_TRUE(WriteFile(path, "planted", 0666));
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    if (c.owner != geteuid()) {
      ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
    }
    const std::string other = shared + "/" + c.name + ".other";
    if (c.hard_link) {
      ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
    }
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    auto st = WriteFile(path, "mine", 0644);
    ASSERT_TRUE(st) << c.name << ": " << st.error().what();
    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode)) << c.name;
    EXPECT_EQ(after.st_uid, geteuid()) << c.name;
    EXPECT_EQ(after.st_nlink, 1u) << c.name;
    EXPECT_EQ(ReadFile(path).value(), "mine") << c.name;
    // Always a new file renamed over it (issue 41); our own file's mode is kept, another
    // user's file gives way to one with the mode asked for.
    const bool ours = c.owner == geteuid();
    EXPECT_NE(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_mode & 0777, ours ? 0666u : 0644u & ~CurrentUmask()) << c.name;
    if (c.hard_link) {
      EXPECT_EQ(ReadFile(other).value(), "planted") << c.name;
    }
  }
  // No temporary file is left behind.
  DIR* d = opendir(shared.c_str());
  while (dirent* e = readdir(d)) EXPECT_EQ(std::string(e->d_name).find(".tmp-"), std::string::npos);
  closedir(d);
  if (!root) GTEST_SKIP() << "another user's file needs root to plant";

  // Where the sticky bit forbids replacing it, the write fails and says why.
  const std::string planted = shared + "/planted";
  ASSERT_TRUE(WriteFile(planted, "planted", 0666));
  ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
  ASSERT_EQ(chown(planted.c_str(), 65533, 65533), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(p[0]);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    auto st = WriteFile(planted, "mine", 0644);
    std::string text = st ? "" : st.error().what();
    (void)!write(p[1], text.data(), text.size());
    _exit(st ? 1 : 0);
  }
  close(p[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_EQ(text.rfind("replace " + planted + ": the file there belongs to uid 65533: rename ", 0),
            0u)
      << text;
  EXPECT_NE(text.find(": operation not permitted"), std::string::npos) << text;
  EXPECT_EQ(ReadFile(planted).value(), "planted");
}

TEST_F(FileTest, WriteExactModeIgnoresTheUmask) {
  const std::string path = dir_ + "/exact";
  mode_t old = umask(077);
  auto st = WriteFile(path, "1\n", 0644, FileModeRule::kExact);
  umask(old);
  ASSERT_TRUE(st) << st.error().what();
  struct stat sb;
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
}

// issue 56: what a killed writer left beside a file goes, and nothing else: not another name,
// not a directory or link of that name, and without the lock not a file a write may still use.
TEST_F(FileTest, RemoveLeftTemporariesTakesOnlyTheWritersOwnFiles) {
  auto plant = [&](bool old_enough) {
    for (const char* n : {".p.yaml.tmp-123", ".p.yaml.tmp-4567890123"}) {
      ASSERT_TRUE(WriteFile(dir_ + "/" + n, "x", 0600));
      if (old_enough) {
        struct timespec times[2] = {{1000, 0}, {1000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/" + n).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
      }
    }
  };
  ASSERT_TRUE(WriteFile(dir_ + "/p.yaml", "kept", 0600));
  ASSERT_TRUE(WriteFile(dir_ + "/.p.yaml.tmp-abc", "x", 0600));
  ASSERT_TRUE(WriteFile(dir_ + "/.q.yaml.tmp-123", "x", 0600));
  ASSERT_TRUE(WriteFile(dir_ + "/victim", "precious", 0600));
  ASSERT_TRUE(MkdirAll(dir_ + "/.p.yaml.tmp-42", 0755));
  ASSERT_EQ(symlink((dir_ + "/victim").c_str(), (dir_ + "/.p.yaml.tmp-7").c_str()), 0);
  const int others = CountEntries();
  // Fresh files are kept by a caller without the lock, and go for the lock's holder.
  plant(false);
  RemoveLeftTemporaries(dir_, "p.yaml", kLeftTemporaryAge);
  EXPECT_EQ(CountEntries(), others + 2);
  plant(true);
  RemoveLeftTemporaries(dir_, "p.yaml", kLeftTemporaryAge);
  EXPECT_EQ(CountEntries(), others);
  plant(false);
  RemoveLeftTemporaries(dir_, "p.yaml");
  EXPECT_EQ(CountEntries(), others);
  // The lock's holder takes a file stamped ahead of the clock too: the kernel stamps files
  // finer than time() reads, so a fresh file can look a second younger than now.
  ASSERT_TRUE(WriteFile(dir_ + "/.p.yaml.tmp-9", "x", 0600));
  struct timespec ahead[2] = {{::time(nullptr) + 5, 0}, {::time(nullptr) + 5, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/.p.yaml.tmp-9").c_str(), ahead, AT_SYMLINK_NOFOLLOW), 0);
  RemoveLeftTemporaries(dir_, "p.yaml");
  EXPECT_EQ(CountEntries(), others);
  EXPECT_EQ(ReadFile(dir_ + "/p.yaml").value(), "kept");
  EXPECT_EQ(ReadFile(dir_ + "/victim").value(), "precious");
  struct stat st;
  EXPECT_EQ(lstat((dir_ + "/.p.yaml.tmp-7").c_str(), &st), 0);
  EXPECT_EQ(lstat((dir_ + "/.p.yaml.tmp-42").c_str(), &st), 0);
  RemoveLeftTemporaries(dir_ + "/missing", "p.yaml");  // nothing to do, no failure
}

TEST_F(FileTest, MkdirAllCreatesParentsAndRefusesFiles) {
  std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(MkdirAll(deep, 0755));
  ASSERT_TRUE(MkdirAll(deep + "/", 0755));  // exists: no failure
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  ASSERT_TRUE(WriteFile(dir_ + "/f", "x", 0644));
  auto r = MkdirAll(dir_ + "/f", 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "mkdir " + dir_ + "/f: not a directory");
  EXPECT_FALSE(MkdirAll(dir_ + "/f/g", 0755));
}

}  // namespace
}  // namespace grellix::base
