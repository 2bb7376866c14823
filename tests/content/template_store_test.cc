#include "content/template_store.h"

#include <gtest/gtest.h>

namespace parlix {
namespace {

// The include text's bytes are checked where it is written out with its port
// (tests/startup/include_file_test.cc).
TEST(TemplateStoreTest, UnknownNumberIsEmpty) { EXPECT_TRUE(LoadTemplate(99999).empty()); }

}  // namespace
}  // namespace parlix
