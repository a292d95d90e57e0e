// Files: whole and partial reads and writes, path tests, creation with
// parents, directory search, each in a private temporary directory that the
// fixture removes. Results are read back with std::filesystem and streams.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "KvCore.h"
#include "KvFile.h"
#include "KvLog.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<u8>;

// A fresh directory per test lets names such as "f.bin" repeat without one test seeing another's
// files. When SetUp fails, gtest skips the test body and still runs TearDown, with dir_ empty.
class KvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kvfile.XXXXXX").string();
    // mkdtemp replaces the X characters inside pattern itself, so it needs a writable buffer, and
    // dir_ can be set only after it has succeeded.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  static void WriteRaw(const std::string& path, const std::string& content) {
    // The temporary stream closes at the end of this statement, so the content is there for the
    // next open. Its length comes from the string, so zero bytes are written too.
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string ReadRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

const u8* Data(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }

TEST_F(KvFileTest, ReadWholeFile) {
  WriteRaw(Path("f.bin"), std::string("ab\0cd", 5));
  u8* data = nullptr;
  u32 len = 0;
  ASSERT_EQ(KvFileReadA(Path("f.bin").c_str(), &data, &len), 0u);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 5), std::string("ab\0cd", 5));
  // The reader puts a zero behind the content and does not count it in len, here at index 5 of 5
  // bytes.
  EXPECT_EQ(data[5], 0);
  void* p = data;
  KvMemFree(&p);

  WriteRaw(Path("empty"), "");
  ASSERT_EQ(KvFileReadA(Path("empty").c_str(), &data, &len), 0u);
  EXPECT_EQ(len, 0u);
  // An empty file is a success too: the buffer exists, holds just the closing zero, and has to be
  // freed like the first one.
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data[0], 0);
  p = data;
  KvMemFree(&p);

  data = reinterpret_cast<u8*>(1);
  EXPECT_EQ(KvFileReadA(Path("missing").c_str(), &data, &len), 0xE0600015u);
  EXPECT_EQ(KvFileReadA(nullptr, &data, &len), 0xE0600007u);
}

TEST_F(KvFileTest, WriteWholeFile) {
  const std::string path = Path("w.bin");
  ASSERT_EQ(KvFileWriteA(path.c_str(), Data("hello"), 5, 0), 0u);
  ASSERT_EQ(KvFileWriteA(path.c_str(), Data(" world"), 6, 1), 0u);
  EXPECT_EQ(ReadRaw(path), "hello world");
  ASSERT_EQ(KvFileWriteA(path.c_str(), Data("new"), 3, 2), 0u);  // not 1: truncates
  EXPECT_EQ(ReadRaw(path), "new");
  // Null data and a length of 0 are both refused, so this call cannot make an empty file;
  // KvFileCreateA does that.
  EXPECT_EQ(KvFileWriteA(path.c_str(), nullptr, 3, 0), 0xE0600007u);
  EXPECT_EQ(KvFileWriteA(path.c_str(), Data("x"), 0, 0), 0xE0600007u);
  EXPECT_EQ(KvFileWriteA(Path("no/such/dir").c_str(), Data("x"), 1, 0), 0xE0600015u);
}

TEST_F(KvFileTest, ReadPart) {
  WriteRaw(Path("p.bin"), "0123456789");
  u8 buf[4] = {};
  ASSERT_EQ(KvFileReadPartA(Path("p.bin").c_str(), 3, buf, 4), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "3456");
  // Only two bytes are left from offset 8 of 10, and a request for four fails instead of giving a
  // short count.
  EXPECT_EQ(KvFileReadPartA(Path("p.bin").c_str(), 8, buf, 4), 0xE0600003u);
  EXPECT_EQ(KvFileReadPartA(Path("p.bin").c_str(), 0, nullptr, 4), 0xE0600007u);
  EXPECT_EQ(KvFileReadPartA(Path("missing").c_str(), 0, buf, 4), 0xE0600015u);
}

TEST_F(KvFileTest, WritePartKeepsTheBytesAround) {
  const std::string path = Path("m.bin");
  WriteRaw(path, "0123456789");
  ASSERT_EQ(KvFileWritePartA(path.c_str(), 4, Data("ab"), 2), 0u);
  EXPECT_EQ(ReadRaw(path), "0123ab6789");
  ASSERT_EQ(KvFileWritePartA(path.c_str(), 8, Data("XYZ"), 3), 0u);  // crosses the end
  EXPECT_EQ(ReadRaw(path), "0123ab67XYZ");
}

TEST_F(KvFileTest, WritePartBehindTheEndLeavesZeros) {
  const std::string path = Path("g.bin");
  WriteRaw(path, "abcd");
  // The gap from 4 to 10 becomes six zeros, so the file has 4 + 6 + 2 = 12 bytes.
  ASSERT_EQ(KvFileWritePartA(path.c_str(), 10, Data("xy"), 2), 0u);
  EXPECT_EQ(ReadRaw(path), std::string("abcd\0\0\0\0\0\0xy", 12));
}

TEST_F(KvFileTest, WritePartNeedsAnExistingFile) {
  EXPECT_EQ(KvFileWritePartA(Path("absent").c_str(), 0, Data("x"), 1), 0xE0600015u);
  EXPECT_FALSE(fs::exists(Path("absent")));
  // The file is absent here too, yet the answer is the argument code: bad data or a zero length
  // counts before the missing file.
  EXPECT_EQ(KvFileWritePartA(Path("absent").c_str(), 0, nullptr, 1), 0xE0600007u);
  EXPECT_EQ(KvFileWritePartA(Path("absent").c_str(), 0, Data("x"), 0), 0xE0600007u);
}

// Runs one partial write in a child whose file-size limit (RLIMIT_FSIZE) is
// below the file's size; returns the write's result.
u32 WritePartUnderSizeLimit(const std::string& path, u32 offset, const std::string& data,
                            rlim_t limit) {
  // The limit is set in a child because it would otherwise stay on the test process and hit later
  // tests: an unprivileged process cannot raise its hard limit again.
  const pid_t child = fork();
  if (child == 0) {
    // SIGXFSZ ends a process by default. With the signal ignored, a write past the limit fails
    // with EFBIG and the function can return its error.
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit fileSize{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0) _exit(2);
    const u32 rv = KvFileWritePartA(path.c_str(), offset, Data(data), static_cast<u32>(data.size()));
    // An exit status carries 8 bits, so the 32-bit result becomes a small code: 0 success, 1 the
    // expected failure, 3 another error, beside 2 for a failed setrlimit. _exit also keeps the
    // child from flushing stdio buffers copied from the parent.
    _exit(rv == 0 ? 0 : rv == 0xE060001Au ? 1 : 3);
  }
  int status = 0;
  // A failed fork or wait, or a child ended by a signal, gives 0xFFFFFFFF, which matches neither
  // result the test expects.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 0xFFFFFFFFu;
  const int code = WEXITSTATUS(status);
  return code == 0 ? 0 : code == 1 ? 0xE060001Au : 0xFFFFFFFFu;
}

// The write goes in place: a change inside a file stays possible where the
// file could not be written anew, and a write that fails leaves the old
// content whole.
TEST_F(KvFileTest, WritePartInPlaceUnderASizeLimit) {
  const std::string path = Path("keep.bin");
  std::string content(4096, 'k');
  WriteRaw(path, content);
  // The kernel checks the position written, not the file's size: 10 + 2 lies under 1024, so this
  // succeeds in a file of 4096 bytes, while offset 2000 below fails.
  ASSERT_EQ(WritePartUnderSizeLimit(path, 10, "ab", 1024), 0u);
  content.replace(10, 2, "ab");
  EXPECT_EQ(ReadRaw(path), content);
  EXPECT_EQ(WritePartUnderSizeLimit(path, 2000, "cd", 1024), 0xE060001Au);
  EXPECT_EQ(ReadRaw(path), content);
}

TEST_F(KvFileTest, ExistenceAndDirectories) {
  WriteRaw(Path("file"), "x");
  fs::create_directory(Path("sub"));
  fs::create_directory_symlink(Path("sub"), Path("link"));
  EXPECT_EQ(KvFileIsExistA(Path("file").c_str()), 1u);
  EXPECT_EQ(KvFileIsExistA(Path("sub").c_str()), 1u);
  EXPECT_EQ(KvFileIsExistA(Path("none").c_str()), 0u);
  EXPECT_EQ(KvFileIsExistA(nullptr), 0u);
  struct Case {
    std::string path;
    u32 rv;
    u32 isDir;
  };
  // The link is judged itself and not followed, so it is no directory although its target is one.
  // A missing path sets the flag to 0 along with its error, whereas an empty path leaves it as it
  // was.
  const Case cases[] = {
      {Path("sub"), 0, 1}, {Path("file"), 0, 0}, {Path("link"), 0, 0}, {Path("none"), 0xE0600007u, 0},
      {"", 0xE0600007u, 0x55},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // 0x55 is neither answer, so it shows whether the call wrote the flag.
    u32 isDir = 0x55;
    EXPECT_EQ(KvFileIsDirectoryA(c.path.c_str(), &isDir), c.rv);
    EXPECT_EQ(isDir, c.isDir);
  }
  EXPECT_EQ(KvFileIsDirectoryA(Path("sub").c_str(), nullptr), 0xE0600007u);
}

TEST_F(KvFileTest, CreateWithParents) {
  const std::string path = dir_.string() + "/a\\b\\c.txt";
  ASSERT_EQ(KvFileCreateA(path.c_str(), 0), 0u);
  EXPECT_TRUE(fs::is_directory(Path("a")));
  EXPECT_TRUE(fs::is_directory(Path("a/b")));
  EXPECT_TRUE(fs::is_regular_file(Path("a/b/c.txt")));
  EXPECT_EQ(fs::file_size(Path("a/b/c.txt")), 0u);
  WriteRaw(Path("a/b/c.txt"), "content");
  ASSERT_EQ(KvFileCreateA(path.c_str(), 0), 0u);  // again: left as it is
  EXPECT_EQ(ReadRaw(Path("a/b/c.txt")), "content");

  ASSERT_EQ(KvFileCreateA(Path("d/e/f").c_str(), 1), 0u);
  EXPECT_TRUE(fs::is_directory(Path("d/e/f")));
  // A file standing where a directory is needed gives the system's error.
  EXPECT_EQ(KvFileCreateA(Path("a/b/c.txt/x").c_str(), 0), static_cast<u32>(ENOTDIR));
  EXPECT_EQ(KvFileCreateA(nullptr, 0), 0xE0600007u);
  const std::string tooLong = dir_.string() + "/" + std::string(5000, 'x');
  EXPECT_EQ(KvFileCreateA(tooLong.c_str(), 0), static_cast<u32>(ENAMETOOLONG));
}

TEST_F(KvFileTest, StreamOpenClose) {
  FILE* file = nullptr;
  EXPECT_EQ(KvFileOpenA(&file, Path("missing").c_str(), "rb"), 0xE0600015u);
  EXPECT_EQ(file, nullptr);
  ASSERT_EQ(KvFileOpenA(&file, Path("s.txt").c_str(), "wb"), 0u);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(KvFileClose(&file), 0u);
  EXPECT_EQ(file, nullptr);
  // The first close set the pointer to null, and closing a null stream is a success, so a second
  // close through the same variable does nothing.
  EXPECT_EQ(KvFileClose(&file), 0u);
  EXPECT_EQ(KvFileOpenA(nullptr, Path("s.txt").c_str(), "rb"), 0xE0600007u);
}

// Runs a whole search and collects the names in a set, since directory entries come in no fixed
// order. The checks are EXPECT because ASSERT needs a void function; after a failed start search
// stays null and the loop body does not run.
std::set<std::string> SearchAll(const std::string& dir, const char* pattern) {
  std::set<std::string> found;
  BlkFileSearchTag* search = nullptr;
  EXPECT_EQ(KvFileSearchInitA(dir.c_str(), pattern, &search), 0u);
  for (const char* name = KvFileSearchFirstA(search); name; name = KvFileSearchNextA(search))
    found.insert(name);
  EXPECT_EQ(KvFileSearchReleaseA(&search), 0u);
  EXPECT_EQ(search, nullptr);
  return found;
}

TEST_F(KvFileTest, DirectorySearch) {
  for (const char* name : {"root.cer", "user.cer", "user.key", "notes.CER"}) WriteRaw(Path(name), "");
  fs::create_directory(Path("sub.cer"));
  const std::string base = dir_.string() + "/";
  // Folders match as files do, the match is case-sensitive (notes.CER stays out), and each name
  // comes back with its directory in front.
  EXPECT_EQ(SearchAll(dir_.string(), "*.cer"),
            (std::set<std::string>{base + "root.cer", base + "user.cer", base + "sub.cer"}));
  EXPECT_EQ(SearchAll(base, nullptr).size(), 5u);  // never "." or ".."
  EXPECT_EQ(SearchAll(dir_.string(), "").size(), 5u);
  EXPECT_EQ(SearchAll(dir_.string(), "*.pem").size(), 0u);

  // Backslashes in the directory count as slashes.
  std::string windowsStyle = dir_.string();
  std::replace(windowsStyle.begin(), windowsStyle.end(), '/', '\\');
  windowsStyle.front() = '/';
  EXPECT_EQ(SearchAll(windowsStyle, "user.*"),
            (std::set<std::string>{base + "user.cer", base + "user.key"}));

  BlkFileSearchTag* search = nullptr;
  EXPECT_EQ(KvFileSearchInitA(Path("missing").c_str(), "*", &search), 0xE0600007u);
  EXPECT_EQ(KvFileSearchInitA("", "*", &search), 0xE0600007u);
  EXPECT_EQ(KvFileSearchInitA(dir_.string().c_str(), "*", nullptr), 0xE0600007u);
  const std::string tooLong(5000, 'd');
  EXPECT_EQ(KvFileSearchInitA(tooLong.c_str(), "*", &search), 0xE0600005u);
  EXPECT_EQ(search, nullptr);
  EXPECT_EQ(KvFileSearchFirstA(nullptr), nullptr);
  EXPECT_EQ(KvFileSearchReleaseA(nullptr), 0u);
}

TEST(KvLog, EntryPointsDoNothing) {
  // Capturing starts before the first call, so output from any of the entry points below would
  // show.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  KvLogInit();
  KvLogEx(1, "fn", "file.cpp", 10, "%s %d", "text", 5);
  KvLogExW(1, "fn", "file.cpp", 11, L"%ls", L"wide");
  const u8 bytes[] = {1, 2, 3};
  KvLogByteArrayEx(1, "fn", "file.cpp", 12, "title", bytes, 3);
  EXPECT_EQ(KvLogSetParam(1, nullptr), 0u);
  KvLogFinal();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
