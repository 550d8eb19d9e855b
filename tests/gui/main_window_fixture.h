// A main window started in a private configuration directory, with pseudo-
// terminals pinned to COM numbers, every modal dialog recorded and answered,
// and every log message caught.
#ifndef U517_TESTS_GUI_MAIN_WINDOW_FIXTURE_H
#define U517_TESTS_GUI_MAIN_WINDOW_FIXTURE_H

#include "app/wx517UtilityMain.h"
#include "gui_test_support.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <wx/fileconf.h>
#include <wx/wfstream.h>
#include <wx/weakref.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

class MainWindowFixture : public ::testing::Test
{
protected:
    // Pins a fresh pseudo-terminal to each COM number (AutoDetect=0, so no
    // other device is ever probed).
    void PinPorts(const std::vector<unsigned>& numbers)
    {
        std::vector<std::pair<unsigned, std::string>> pins;
        for (unsigned n : numbers)
        {
            m_Ptys.push_back(std::make_unique<testsupport::PtyPair>());
            pins.emplace_back(n, m_Ptys.back()->slavePath());
        }
        m_Home.pin(pins);
    }

    void WriteSettings(const std::string& strText)
    {
        m_Home.writeFile("517Utility/517Utility.conf", strText);
    }
    std::string SettingsText() const { return m_Home.readFile("517Utility/517Utility.conf"); }

    // The keys at the root of the settings file, read the way the program
    // reads them (escapes undone, no variable expansion).
    std::map<std::string, std::string> StoredSettings() const
    {
        std::map<std::string, std::string> result;
        wxFileInputStream stream(m_Home.configFile());
        if (!stream.IsOk())
            return result;
        wxFileConfig store(stream);
        store.SetExpandEnvVars(false);
        wxString strKey;
        long lCookie = 0;
        for (bool b = store.GetFirstEntry(strKey, lCookie); b; b = store.GetNextEntry(strKey, lCookie))
            result[guitest::Str(strKey)] = guitest::Str(store.Read(strKey, wxString()));
        return result;
    }

    wx517UtilityFrame& OpenWindow()
    {
        wx517UtilityFrame* pFrame = new wx517UtilityFrame(nullptr, wxID_ANY);
        m_Frame = pFrame;
        pFrame->Show();
        guitest::PumpEvents();
        return *pFrame;
    }

    // A close request as File > Quit, the close box or Alt-F4 make it; the
    // window is gone afterwards.
    void CloseWindow()
    {
        if (m_Frame)
            m_Frame->Close(false);
        guitest::PumpEvents();
    }

    void TearDown() override
    {
        if (m_Frame)
        {
            m_Frame->Close(true);
            guitest::PumpEvents();
        }
        EXPECT_FALSE(m_Frame) << "the window survived its close request";
        EXPECT_EQ(m_Log.Describe(), "") << "messages that would have ended in a log dialog";
    }

    testsupport::TempConfigHome m_Home;   // first: outlives the window
    std::vector<std::unique_ptr<testsupport::PtyPair>> m_Ptys;
    guitest::DialogRecorder m_Dialogs;
    guitest::LogRecorder m_Log;
    wxWeakRef<wx517UtilityFrame> m_Frame;
};

#endif
