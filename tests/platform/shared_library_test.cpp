/*
 * Tests SharedLibrary::open, which takes a library's file name, and bind, which fills a typed
 * function pointer with a named symbol. Both results test false on failure and carry error text
 * that names what was not found.
 */
#include "platform/shared_library.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace plomix::platform {
namespace {

TEST(SharedLibrary, BindsAFunctionOfALibraryOpenedByItsName) {
  auto library = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(library) << library.error();
  // decltype gives the pointer strlen's exact type, so bind can fill it and the call below goes
  // through it.
  decltype(&std::strlen) length = nullptr;
  ASSERT_TRUE(library->bind(length, "strlen"));
  EXPECT_EQ(length("seven c"), 7U);
}

TEST(SharedLibrary, SaysWhatCouldNotBeFound) {
  auto missing = SharedLibrary::open("libplomix-no-such-library.so.9");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("cannot load libplomix-no-such-library.so.9: "), std::string::npos)
      << missing.error();

  auto library = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(library) << library.error();
  decltype(&std::strlen) function = nullptr;
  auto bound = library->bind(function, "plomix_no_such_function");
  ASSERT_FALSE(bound);
  EXPECT_NE(bound.error().find("plomix_no_such_function"), std::string::npos) << bound.error();
  // A failed bind leaves the pointer null.
  EXPECT_EQ(function, nullptr);
}

}  // namespace
}  // namespace plomix::platform
