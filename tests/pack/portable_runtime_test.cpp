// The table of interpreter fields a portable payload carries, read back as
// the launcher and `extract` read it: well-formed tables in a table of
// their own, every truncation and each damaged field refused; and the
// kernel floor read from a C library's ABI note.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "pack/elf/abi_tag.h"
#include "pack/libraries/portable_runtime.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

struct TableCase {
  const char* label;
  std::string loader;
  std::vector<InterpreterField> fields;
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.label; }

class InterpreterTableBytes : public ::testing::TestWithParam<TableCase> {};

TEST_P(InterpreterTableBytes, ReadBackAsWrittenAndNoTruncationIsTaken) {
  const TableCase& c = GetParam();
  const std::vector<uint8_t> bytes = interpreterTable(c.loader, c.fields);
  auto table = readInterpreterTable(bytes);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->loaderPath, c.loader);
  ASSERT_EQ(table->fields.size(), c.fields.size());
  for (size_t i = 0; i < c.fields.size(); ++i) {
    EXPECT_EQ(table->fields[i].name, c.fields[i].name);
    EXPECT_EQ(table->fields[i].offset, c.fields[i].offset);
    EXPECT_EQ(table->fields[i].capacity, c.fields[i].capacity);
  }
  for (size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_FALSE(readInterpreterTable(std::span(bytes).first(size))) << "cut to " << size;
  }
  std::vector<uint8_t> longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(readInterpreterTable(longer)) << "a byte after the last record";
}

INSTANTIATE_TEST_SUITE_P(
    Tables, InterpreterTableBytes,
    ::testing::Values(
        TableCase{"NoFields", ".collected-libs/ld-linux-x86-64.so.2", {}},
        TableCase{"OneField", ".collected-libs/ld-linux-x86-64.so.2", {{"main", 0x8000, 4096}}},
        TableCase{"SeveralDeepAndLarge",
                  ".collected-libs/ld-linux-x86-64.so.2",
                  {{"main", 4096, 4096},
                   {"bin/helper", 0x123456789aULL, 4096},
                   {std::string(1023, 'n'), UINT64_MAX - 4096, 4096}}}),
    [](const auto& info) { return std::string(info.param.label); });

struct DamageCase {
  const char* label;
  size_t at;       // the byte changed
  uint8_t value;   // its new value
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.label; }

class DamagedTableBytes : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedTableBytes, IsRefused) {
  // Loader ".c/ld" (5 bytes): the first record starts at 23, its name at 37.
  std::vector<uint8_t> bytes = interpreterTable(".c/ld", {{"main", 4096, 4096}});
  ASSERT_TRUE(readInterpreterTable(bytes));
  bytes[GetParam().at] = GetParam().value;
  EXPECT_FALSE(readInterpreterTable(bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedTableBytes,
    ::testing::Values(DamageCase{"Magic", 0, 'X'}, DamageCase{"Version", 8, 2},
                      DamageCase{"MoreFieldsThanThereAre", 12, 2},
                      DamageCase{"NoLoader", 16, 0}, DamageCase{"LoaderPastTheEnd", 16, 100},
                      DamageCase{"LoaderOverItsLimit", 16, 129},
                      DamageCase{"NameEmpty", 35, 0}, DamageCase{"NamePastTheEnd", 36, 1}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(KernelFloor, IsTheCLibrarysAbiNoteAndNothingForOtherFiles) {
  const fs::path libc = "/lib/x86_64-linux-gnu/libc.so.6";
  if (!fs::exists(libc)) GTEST_SKIP() << "no " << libc;
  const std::string text = readFile(libc);
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  EXPECT_EQ(kernelFloorOf(bytes), std::optional<std::string>("3.2"));
  // Cut anywhere in its headers and notes: nothing, or the same.
  for (size_t size = 0; size < 4096; ++size) {
    const auto floor = kernelFloorOf(std::span(bytes).first(size));
    EXPECT_TRUE(!floor || *floor == "3.2") << size;
  }
  // A shared library of its own has no such note; text is no ELF file.
  const std::string library = readFile(fs::path(MORVEX_LIBRARY_FIXTURES) / "libgreet.so.1");
  EXPECT_EQ(kernelFloorOf(std::vector<uint8_t>(library.begin(), library.end())), std::nullopt);
  const std::string textFile = "#!/bin/sh\necho this is no ELF file at all, of any kind\n";
  EXPECT_EQ(kernelFloorOf(std::vector<uint8_t>(textFile.begin(), textFile.end())), std::nullopt);
}

}  // namespace
}  // namespace morvex::pack::test
