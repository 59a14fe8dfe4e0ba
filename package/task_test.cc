// Task handles, ownership of the manager between tasks, and the progress figures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "package/package.h"
#include "package/test_util.h"

namespace {

using namespace pkgtest;

// A gate that holds the worker inside a flash write until the test opens it.
class Gate {
 public:
  void Install() {
    std::lock_guard<std::mutex> guard(Flash().lock);
    Flash().onWrite = [this] {
      entered_ = true;
      opened_.wait();
    };
  }
  void WaitEntered() {
    for (int i = 0; i < 30000 && !entered_; ++i) usleep(1000);
    ASSERT_TRUE(entered_) << "worker never reached the flash write";
  }
  void Open() { release_.set_value(); }

 private:
  std::atomic<bool> entered_{false};
  std::promise<void> release_;
  std::shared_future<void> opened_{release_.get_future().share()};
};

class TaskTest : public testing::Test {
 protected:
  void SetUp() override {
    mgr_ = UpdataSvrMgr::GetUpdataItem();
    ASSERT_NE(mgr_, nullptr);
    UseStubbedEnvironment(dir_.path());
    mgr_->SetBoardType(0);
    WriteFile(dir_ / "400.bin", std::string(400, 'a'));
    WriteFile(dir_ / "600.bin", std::string(600, 'b'));
  }
  void TearDown() override { ResetFlash(); }

  // 400 bytes that are not written, then a 600-byte image for mtd0.
  std::string Build(const std::string &name = "p.pkg") {
    PackageSpec spec;
    spec.boards = {1};
    spec.items = {Item(3, dir_ / "400.bin"), Item(1, dir_ / "600.bin")};
    std::string error;
    EXPECT_EQ(Package_Build(spec, dir_ / name, &error), 0) << error;
    return dir_ / name;
  }
  int Finish(int handle) {
    int state = 0, percent = 0;
    WaitForTask(mgr_, handle, &state, &percent);
    EXPECT_EQ(mgr_->DestroyTask(handle), 1);
    return state;
  }

  TempDir dir_;
  UpdataSvrMgr *mgr_ = nullptr;
};

TEST_F(TaskTest, HandlesCountDownAndOnlyTheCurrentOneIsAccepted) {
  // A fresh instance starts from 0x7FFFFFFF.
  UpdataSvrMgr::ReleaseUpdataItem();
  mgr_ = UpdataSvrMgr::GetUpdataItem();
  ASSERT_NE(mgr_, nullptr);
  const std::string pkg = Build();
  int h1 = mgr_->CreateTaskFile(pkg.c_str());
  EXPECT_EQ(h1, 0x7FFFFFFE);
  EXPECT_EQ(Finish(h1), 0);
  // A failed creation leaves the count where it was.
  EXPECT_EQ(mgr_->CreateTaskFile((dir_ / "missing").c_str()), -1);
  int h2 = mgr_->CreateTaskFile(pkg.c_str());
  EXPECT_EQ(h2, 0x7FFFFFFD);
  int state = 0, percent = 0;
  std::string out = Output([&] { EXPECT_EQ(mgr_->GetTaskStatus(h1, &state, &percent), 0); });
  EXPECT_NE(out.find("]Handle is not valid\n"), std::string::npos) << out;
  out = Output([&] { EXPECT_EQ(mgr_->DestroyTask(h1), 0); });
  EXPECT_NE(out.find("]Handle is not valid\n"), std::string::npos) << out;
  EXPECT_EQ(Finish(h2), 0);
  out = Output([&] { EXPECT_EQ(mgr_->GetTaskStatus(h2, &state, &percent), 0); });
  EXPECT_NE(out.find("[ERR.GetTaskStatus."), std::string::npos) << out;
  EXPECT_NE(out.find("]Handle is not exist\n"), std::string::npos) << out;
  out = Output([&] { EXPECT_EQ(mgr_->DestroyTask(h2), 0); });
  EXPECT_NE(out.find("[ERR.DestroyTask."), std::string::npos) << out;
}

TEST_F(TaskTest, AFinishedTaskBlocksNewOnesUntilDestroyed) {
  const std::string pkg = Build();
  Gate gate;
  gate.Install();
  int h = mgr_->CreateTaskFile(pkg.c_str());
  ASSERT_GE(h, 0);
  gate.WaitEntered();
  // Same thread: the recursive task lock lets it in, the existing task stops it.
  std::string out = Output([&] { EXPECT_EQ(mgr_->CreateTaskFile(pkg.c_str()), -1); });
  EXPECT_NE(out.find("]Updata now\n"), std::string::npos) << out;
  // Another thread cannot take the task lock at all.
  std::thread other(
      [&] { out = Output([&] { EXPECT_EQ(mgr_->CreateTaskFile(pkg.c_str()), -1); }); });
  other.join();
  EXPECT_NE(out.find("]Updata task create now\n"), std::string::npos) << out;
  // The refused attempts left the running task's package stream alone: the worker
  // still reads the whole image.
  gate.Open();
  EXPECT_EQ(Finish(h), 0);
  auto calls = TakeFlashCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].data, std::string(600, 'b'));
}

TEST_F(TaskTest, ProgressCombinesDoneItemsWithTheCurrentItemsStep) {
  const std::string pkg = Build();
  Gate gate;
  gate.Install();
  int h = mgr_->CreateTaskFile(pkg.c_str());
  ASSERT_GE(h, 0);
  gate.WaitEntered();
  struct Case {
    int step, percent, result, expected;
  };
  // Total 1000, 400 done, the current 600-byte image at the flash writer's figures.
  const Case table[] = {
      {2, 50, 0, 49},   // erase at 50 %: share 15
      {2, 0, 0, 40},    // a started step counts at least 1 %: 40000 + 600 -> 40
      {3, 100, 0, 82},  // write step: 30 + 40
      {4, 0, 0, 82},    // finished: 70 + 1 -> (40000 + 42600) / 1000
      {0, 100, 0, 99},  // idle reads as the whole item, but 100 is kept for the end
      {1, 0, 0, 40},    // opening: no share yet
      {3, 10, -1, 40},  // the writer cannot tell: done items only
  };
  for (const Case &c : table) {
    {
      std::lock_guard<std::mutex> guard(Flash().lock);
      Flash().step = c.step;
      Flash().percent = c.percent;
      Flash().progressResult = c.result;
    }
    int state = 0, percent = 0;
    ASSERT_EQ(mgr_->GetTaskStatus(h, &state, &percent), 1);
    EXPECT_EQ(state, 2);
    EXPECT_EQ(percent, c.expected) << "step " << c.step << " at " << c.percent;
  }
  gate.Open();
  int state = 0, percent = 0;
  WaitForTask(mgr_, h, &state, &percent);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(percent, 100);
  EXPECT_EQ(mgr_->DestroyTask(h), 1);
}

TEST_F(TaskTest, EmptyItemsReportNothingToDo) {
  WriteFile(dir_ / "empty.bin", "");
  PackageSpec spec;
  spec.boards = {1};
  spec.items = {Item(1, dir_ / "empty.bin"), Item(3, dir_ / "empty.bin")};
  ASSERT_EQ(Package_Build(spec, dir_ / "e.pkg", nullptr), 0);
  int h = mgr_->CreateTaskFile((dir_ / "e.pkg").c_str());
  ASSERT_GE(h, 0);
  // Even once the worker has ended (its zero-length image written), the state stays 1.
  for (int i = 0; i < 30000 && TakeFlashCalls().empty(); ++i) usleep(1000);
  usleep(50000);
  int state = 9, percent = 9;
  ASSERT_EQ(mgr_->GetTaskStatus(h, &state, &percent), 1);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(percent, 0);
  EXPECT_EQ(mgr_->DestroyTask(h), 1);
}

TEST_F(TaskTest, AFileChangedAfterValidationFailsTheTask) {
  const std::string pkg = Build();
  PackageBytes p{ReadFile(pkg)};
  Gate gate;
  gate.Install();
  // The first image is larger than a stream buffer, so the worker reads the second
  // item's header from the file again rather than from what it read before.
  WriteFile(dir_ / "big.bin", std::string(100000, 'c'));
  PackageSpec spec;
  spec.boards = {1};
  spec.items = {Item(1, dir_ / "big.bin"), Item(1, dir_ / "400.bin")};
  ASSERT_EQ(Package_Build(spec, pkg, nullptr), 0);
  p.bytes = ReadFile(pkg);
  int h = mgr_->CreateTaskFile(pkg.c_str());
  ASSERT_GE(h, 0);
  gate.WaitEntered();
  // Someone rewrites the package in place while the first image is being written.
  {
    FILE *f = std::fopen(pkg.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    unsigned char len[4];
    Updata_PutLe32(len, 100);
    std::fseek(f, p.Item(1) + 16, SEEK_SET);
    std::fwrite(len, 1, 4, f);
    std::fclose(f);
  }
  int state = 0, percent = 0;
  std::string out = Output([&] {
    gate.Open();
    WaitForTask(mgr_, h, &state, &percent);
  });
  EXPECT_EQ(state, -1);
  EXPECT_NE(out.find("changed since validation"), std::string::npos) << out;
  EXPECT_EQ(TakeFlashCalls().size(), 1u);  // the second image was not written
  EXPECT_EQ(mgr_->DestroyTask(h), 1);
}

TEST_F(TaskTest, AFileCutShortDuringInstallationFailsTheTask) {
  WriteFile(dir_ / "big.bin", std::string(100000, 'c'));
  PackageSpec spec;
  spec.boards = {1};
  spec.items = {Item(1, dir_ / "big.bin"), Item(1, dir_ / "400.bin")};
  const std::string pkg = dir_ / "cut.pkg";
  ASSERT_EQ(Package_Build(spec, pkg, nullptr), 0);
  Gate gate;
  gate.Install();
  int h = mgr_->CreateTaskFile(pkg.c_str());
  ASSERT_GE(h, 0);
  gate.WaitEntered();
  ASSERT_EQ(::truncate(pkg.c_str(), 100030), 0);  // inside the first image
  int state = 0, percent = 0;
  std::string out = Output([&] {
    gate.Open();
    WaitForTask(mgr_, h, &state, &percent);
  });
  EXPECT_EQ(state, -1);
  EXPECT_EQ(percent, 0);
  // The stand-in writer could not read the whole image, which fails the item.
  EXPECT_NE(out.find("]Write mtd err : UpdataType = 1\n"), std::string::npos) << out;
  EXPECT_EQ(mgr_->DestroyTask(h), 1);
}

}  // namespace
