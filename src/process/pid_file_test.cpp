#include "process/pid_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "di/app.h"
#include "process/module.h"
#include "structlog/handler.h"

namespace grellix::process {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pidfile-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CaptureWriter : public structlog::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard l(mu_);
    text_.append(data);
    return data.size();
  }
  std::string Text() {
    std::lock_guard l(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(PIDFileTest, WritesPidAndNewlineWithMode0644) {
  TempDir dir;
  std::string path = dir / "grellix.pid";
  mode_t old = ::umask(077);
  auto st = WritePIDFile(path, PIDFileContent(4321));
  ::umask(old);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(Slurp(path), "4321\n");
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644);

  // An existing file is truncated.
  ASSERT_TRUE(WritePIDFile(path, PIDFileContent(7)));
  EXPECT_EQ(Slurp(path), "7\n");
}

TEST(PIDFileTest, FailuresNameThePath) {
  TempDir dir;
  std::string missing = dir / "no-such-dir/grellix.pid";
  auto st = WritePIDFile(missing, "1\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(),
            "write pid file " + missing + ": open " + missing + ": no such file or directory");

  // A planted link is not followed, and the refusal says what is there (issue 41).
  std::string target = dir / "target";
  { std::ofstream(target) << "keep"; }
  std::string link = dir / "link.pid";
  fs::create_symlink(target, link);
  st = WritePIDFile(link, "1\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(),
            "write pid file " + link + ": write " + link + ": is a symbolic link (not followed)");
  EXPECT_EQ(Slurp(target), "keep");

  // Removal: a missing file is fine, anything else fails.
  EXPECT_TRUE(RemovePIDFile(dir / "never-written.pid"));
  std::string busy = dir / "a-directory";
  fs::create_directories(busy + "/inside");
  st = RemovePIDFile(busy);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().what(), StartsWith("remove pid file " + busy + ": remove " + busy + ": "));
}

struct Harness {
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
  std::unique_ptr<di::App> app;

  explicit Harness(std::string pid_file) {
    auto cfg = std::make_shared<config::ProcessConfig>();
    cfg->pid_file = std::move(pid_file);
    auto logger = std::make_shared<structlog::Logger>(structlog::NewJSONHandler(out));
    app = di::App::New({di::Supply(cfg), di::Supply(logger), Module()});
  }
};

TEST(PIDFileModuleTest, FileExistsFromStartToStop) {
  TempDir dir;
  std::string path = dir / "run.pid";
  Harness h(path);
  ASSERT_FALSE(h.app->Err()) << h.app->Err()->what();
  EXPECT_FALSE(fs::exists(path));  // nothing before the start hook
  ASSERT_TRUE(h.app->Start(base::Context::Background()));
  EXPECT_EQ(Slurp(path), std::to_string(::getpid()) + "\n");
  std::string log = h.out->Text();
  EXPECT_THAT(log, HasSubstr("\"msg\":\"pid file written\""));
  EXPECT_THAT(log, HasSubstr("\"pid\":" + std::to_string(::getpid())));
  EXPECT_THAT(log, HasSubstr("\"path\":\"" + path + "\""));
  EXPECT_THAT(log, HasSubstr("\"component\":\"process\""));
  ASSERT_TRUE(h.app->Stop(base::Context::Background()));
  EXPECT_FALSE(fs::exists(path));
}

TEST(PIDFileModuleTest, RemovedByHandBeforeStopIsFine) {
  TempDir dir;
  std::string path = dir / "run.pid";
  Harness h(path);
  ASSERT_TRUE(h.app->Start(base::Context::Background()));
  fs::remove(path);
  EXPECT_TRUE(h.app->Stop(base::Context::Background()));
}

TEST(PIDFileModuleTest, UnwritablePathFailsTheStart) {
  TempDir dir;
  std::string path = dir / "missing/run.pid";
  Harness h(path);
  auto st = h.app->Start(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().what(), HasSubstr("write pid file " + path + ": open " + path +
                                           ": no such file or directory"));
}

TEST(PIDFileModuleTest, EmptyPathWritesNothing) {
  Harness h("");
  ASSERT_FALSE(h.app->Err());
  EXPECT_EQ(h.app->Lifecycle()->Size(), 0u);
  ASSERT_TRUE(h.app->Start(base::Context::Background()));
  EXPECT_THAT(h.out->Text(), ::testing::Not(HasSubstr("pid file written")));
  EXPECT_TRUE(h.app->Stop(base::Context::Background()));

  // Without any process configuration the action does nothing as well.
  auto app = di::App::New({di::Supply(std::make_shared<structlog::Logger>()), Module()});
  ASSERT_FALSE(app->Err());
  EXPECT_EQ(app->Lifecycle()->Size(), 0u);
}

}  // namespace
}  // namespace grellix::process
