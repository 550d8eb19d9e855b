// Helpers shared by the serial tests: byte strings as the port object sees
// them (one character per byte) and a catcher for the toolkit's debug
// assertions, for the cases where an assertion is the expected outcome.
#ifndef U517_TESTS_SERIAL_TEST_UTIL_H
#define U517_TESTS_SERIAL_TEST_UTIL_H

#include <wx/debug.h>
#include <wx/string.h>

#include <string>
#include <vector>

namespace serialtest {

inline wxString FromBytes(const std::vector<unsigned char>& bytes)
{
    wxString str;
    for (unsigned char byte : bytes)
        str.append(1, wxUniChar(static_cast<unsigned>(byte)));
    return str;
}

inline std::vector<unsigned char> ToBytes(const wxString& str)
{
    std::vector<unsigned char> bytes;
    for (wxUniChar c : str)
        bytes.push_back(static_cast<unsigned char>(c.GetValue()));
    return bytes;
}

inline std::vector<unsigned char> AllByteValues()
{
    std::vector<unsigned char> bytes;
    for (unsigned value = 0; value < 256; ++value)
        bytes.push_back(static_cast<unsigned char>(value));
    return bytes;
}

// Records assertions instead of failing the test, for its lifetime.
class AssertCatcher
{
public:
    struct Caught
    {
        std::string file;
        std::string condition;
    };

    AssertCatcher()
    {
        Storage().clear();
        m_previous = wxSetAssertHandler(&AssertCatcher::Handler);
    }
    ~AssertCatcher() { wxSetAssertHandler(m_previous); }
    AssertCatcher(const AssertCatcher&) = delete;
    AssertCatcher& operator=(const AssertCatcher&) = delete;

    std::vector<std::string> Conditions() const
    {
        std::vector<std::string> conditions;
        for (const Caught& c : Storage())
            conditions.push_back(c.condition);
        return conditions;
    }
    std::vector<std::string> Files() const
    {
        std::vector<std::string> files;
        for (const Caught& c : Storage())
            files.push_back(c.file);
        return files;
    }

private:
    static std::vector<Caught>& Storage()
    {
        static std::vector<Caught> caught;
        return caught;
    }
    static void Handler(const wxString& file, int, const wxString&, const wxString& cond, const wxString&)
    {
        Storage().push_back({file.utf8_string(), cond.utf8_string()});
    }

    wxAssertHandler_t m_previous;
};

} // namespace serialtest

#endif
