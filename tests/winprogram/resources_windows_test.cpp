/*
 * Checks the built cuebolt.exe without running it. The fixture finds the program by its place
 * relative to this test binary and maps it for resource lookups. The icon and manifest tests read
 * through that mapping, while the subsystem test reads the file's raw headers from disk.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The program beside this test binary in the build: cmd/cuebolt/cuebolt.exe.
fs::path programFile() {
  std::wstring self(MAX_PATH, L'\0');
  // The call returns the length without the terminator, so resizing cuts off the unused zeros.
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  // The first parent_path drops the file name and the next two climb two directories:
  // root/a/b/test.exe gives root.
  return fs::path(self).parent_path().parent_path().parent_path() / "cmd" / "cuebolt" / "cuebolt.exe";
}

// Returns a copy, so the bytes stay valid after the module is freed; a resource that isn't found
// gives an empty string.
std::string resourceBytes(HMODULE m, LPCWSTR type, int id) {
  HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(id), type);
  if (!r) return {};
  HGLOBAL g = LoadResource(m, r);
  return std::string(static_cast<const char*>(LockResource(g)), SizeofResource(m, r));
}

class NodeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    file = programFile();
    // These flags map the file for reading resources only; its entry point doesn't run.
    module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << file.string() << ": " << GetLastError();
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp fails, so module may still be null.
    if (module) FreeLibrary(module);
  }
  fs::path file;
  HMODULE module = nullptr;
};

// Started by a user it must open no console window: a program of the GUI subsystem.
TEST_F(NodeProgram, IsAGuiProgram) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> head(4096);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, head.data(), sizeof dos);
  ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
  IMAGE_NT_HEADERS64 nt;
  // The NT headers must lie wholly within the 4096 bytes read, or the copy below would run past
  // the buffer.
  ASSERT_LE(static_cast<size_t>(dos.e_lfanew) + sizeof nt, head.size());
  std::memcpy(&nt, head.data() + dos.e_lfanew, sizeof nt);
  ASSERT_EQ(nt.Signature, IMAGE_NT_SIGNATURE);
  EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

// Icon group 2: seven 32-bit pictures, 16 to 256 pixels, each one there.
TEST_F(NodeProgram, CarriesItsIconAtSevenSizes) {
#pragma pack(push, 2)
  // Packing to 2 keeps an entry at its stored 14 bytes; default alignment would pad it to 16.
  // Seven entries after the 6-byte header make 104 bytes.
  struct GroupEntry {
    BYTE width, height, colors, reserved;
    WORD planes, bitCount;
    DWORD bytes;
    WORD id;
  };
#pragma pack(pop)
  const std::string group = resourceBytes(module, MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */, 2);
  ASSERT_GE(group.size(), 6u);
  WORD count = 0;
  std::memcpy(&count, group.data() + 4, 2);
  ASSERT_EQ(count, 7);
  ASSERT_EQ(group.size(), 6 + count * sizeof(GroupEntry));
  std::vector<int> sizes;
  for (int i = 0; i < count; ++i) {
    GroupEntry e;
    std::memcpy(&e, group.data() + 6 + i * sizeof e, sizeof e);
    // A byte can't hold 256, so the format stores that size as 0.
    sizes.push_back(e.width == 0 ? 256 : e.width);
    EXPECT_EQ(e.width, e.height);
    EXPECT_EQ(e.bitCount, 32);
    const std::string picture = resourceBytes(module, MAKEINTRESOURCEW(3) /* RT_ICON */, e.id);
    EXPECT_EQ(picture.size(), e.bytes) << "picture " << e.id;
    // For a missing picture substr gives an empty string, so this fails without throwing.
    EXPECT_EQ(picture.substr(0, 4), "\x89PNG") << "picture " << e.id;
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
}

// Runs as the user who starts it, on Windows 10 and later, sharp on every monitor,
// with paths longer than 260 characters.
TEST_F(NodeProgram, CarriesItsManifest) {
  const std::string manifest = resourceBytes(module, MAKEINTRESOURCEW(24) /* RT_MANIFEST */, 1);
  ASSERT_FALSE(manifest.empty());
  // The search is for literal text, so a change in quoting or spacing alone fails the test.
  for (const char* want : {"level=\"asInvoker\"", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", ">true/pm</dpiAware>",
                           ">true</longPathAware>"})
    EXPECT_NE(manifest.find(want), std::string::npos) << want << " in\n" << manifest;
}

}  // namespace
