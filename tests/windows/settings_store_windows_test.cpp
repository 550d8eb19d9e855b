// The registry settings store as the window uses it, under a vendor key of
// the test's own so that the program's settings are never touched.
#include "common/config_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <wx/confbase.h>
#include <wx/utils.h>

namespace {

const char kVendor[] = "U517Tests";
const char kApp[] = "SettingsStoreTest";

TEST(RegistrySettingsStore, ValuesThatLookLikeVariablesComeBackVerbatim)
{
    // Set here, so that each reference would expand into something else.
    ASSERT_TRUE(wxSetEnv("TEMP", "C:\\elsewhere"));
    ASSERT_TRUE(wxSetEnv("HOME", "C:\\someone"));
    const wxString astrValues[] = {"%TEMP%\\x", "$HOME", "${HOME}\\firmware", "COM5"};
    {
        std::unique_ptr<wxConfigBase> pStore(CreateSettingsStore(kApp, kVendor));
        pStore->DeleteAll();
        for (size_t i = 0; i < WXSIZEOF(astrValues); ++i)
            ASSERT_TRUE(pStore->Write(wxString::Format("Value%zu", i), astrValues[i]));
    }
    std::unique_ptr<wxConfigBase> pStore(CreateSettingsStore(kApp, kVendor));
    for (size_t i = 0; i < WXSIZEOF(astrValues); ++i)
    {
        wxString strRead;
        EXPECT_TRUE(pStore->Read(wxString::Format("Value%zu", i), &strRead));
        EXPECT_EQ(strRead.utf8_string(), astrValues[i].utf8_string());
    }
    pStore->DeleteAll();
}

} // namespace
