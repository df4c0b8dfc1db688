#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

TEST_F(FileTest, WriteAtomicReplacesWithMode) {
  std::string path = dir_ + "/state.yaml";
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0644));
  ASSERT_TRUE(WriteFileAtomic(path, "two\n", 0600));
  EXPECT_EQ(ReadFile(path).value(), "two\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(CountEntries(), 1);  // no temporary file left behind
  EXPECT_TRUE(FileExists(path));
}

TEST_F(FileTest, WriteAtomicFailureLeavesNothing) {
  // The target is a directory: rename fails and the temporary file must go.
  std::string target = dir_ + "/sub";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((target + "/x").c_str(), 0755), 0);
  auto st = WriteFileAtomic(target, "data", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what().rfind("rename ", 0), 0u) << st.error().what();
  EXPECT_EQ(CountEntries(), 1);

  auto missing_dir = WriteFileAtomic(dir_ + "/nope/file", "x", 0600);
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
  ASSERT_TRUE(WriteFile(path, "d", 0600));  // truncates
  EXPECT_EQ(ReadFile(path).value(), "d");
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

TEST_F(FileTest, WriteNoFollowRefusesALink) {
  std::string target = dir_ + "/target";
  std::string link = dir_ + "/link";
  ASSERT_TRUE(WriteFile(target, "keep", 0600));
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  auto st = WriteFileNoFollow(link, "new", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "open " + link + ": too many levels of symbolic links");
  EXPECT_EQ(ReadFile(target).value(), "keep");

  // An existing file is truncated and keeps its mode.
  ASSERT_TRUE(WriteFileNoFollow(target, "x", 0644));
  struct stat sb;
  ASSERT_EQ(stat(target.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(target).value(), "x");

  // A FIFO nobody reads fails at once rather than blocking the writer.
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto to_fifo = WriteFileNoFollow(fifo, "x", 0600);
  ASSERT_FALSE(to_fifo);
  EXPECT_EQ(to_fifo.error().what(), "open " + fifo + ": no such device or address");
}

TEST_F(FileTest, WriteNewFileCreatesOnlyWhereNothingIs) {
  std::string path = dir_ + "/new";
  ASSERT_TRUE(WriteNewFile(path, "one", 0600));
  EXPECT_EQ(ReadFile(path).value(), "one");
  struct stat sb;
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u & ~CurrentUmask());

  // A file, a link (dangling or not) or a FIFO nobody reads: refused at once, left as it was.
  std::string dangling = dir_ + "/dangling";
  std::string link = dir_ + "/link";
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), dangling.c_str()), 0);
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& there : {path, dangling, link, fifo}) {
    auto st = WriteNewFile(there, "two", 0600);
    ASSERT_FALSE(st) << there;
    EXPECT_EQ(st.error().what(), "open " + there + ": file exists");
    EXPECT_TRUE(Is(st.error(), ErrorKind::kExists));
  }
  EXPECT_EQ(ReadFile(path).value(), "one");
  EXPECT_FALSE(FileExists(dir_ + "/nowhere"));
}

// issue 35: a file at the path that someone else can rewrite (another user's, or a second
// name of a file) is not written in place; a new file of our own takes its place.
TEST_F(FileTest, WriteNoFollowLeavesNoFileOthersCanRewrite) {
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

    auto st = WriteFileNoFollow(path, "mine", 0644);
    ASSERT_TRUE(st) << c.name << ": " << st.error().what();
    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode)) << c.name;
    EXPECT_EQ(after.st_uid, geteuid()) << c.name;
    EXPECT_EQ(after.st_nlink, 1u) << c.name;
    EXPECT_EQ(ReadFile(path).value(), "mine") << c.name;
    const bool in_place = c.owner == geteuid() && !c.hard_link;
    EXPECT_EQ(after.st_ino == before.st_ino, in_place) << c.name;
    // Written in place, the file keeps its mode; a new one gets the mode asked for.
    EXPECT_EQ(after.st_mode & 0777, in_place ? 0666u : 0644u & ~CurrentUmask()) << c.name;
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
    auto st = WriteFileNoFollow(planted, "mine", 0644);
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

TEST_F(FileTest, WriteNoFollowExactModeIgnoresTheUmask) {
  const std::string path = dir_ + "/exact";
  mode_t old = umask(077);
  auto st = WriteFileNoFollow(path, "1\n", 0644, FileModeRule::kExact);
  umask(old);
  ASSERT_TRUE(st) << st.error().what();
  struct stat sb;
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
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
