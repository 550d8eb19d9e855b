// An event handler that records the thread events queued to it, from any
// thread, in the order they were queued. Used where the window would be.
#ifndef U517_TESTS_EVENT_RECORDER_H
#define U517_TESTS_EVENT_RECORDER_H

#include <wx/event.h>
#include <wx/string.h>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

struct RecordedEvent
{
    int id;
    std::string text;   // UTF-8
    int progress;
    long extra;
    bool operator==(const RecordedEvent& o) const
    {
        return text == o.text && progress == o.progress && extra == o.extra;
    }
};

inline std::ostream& operator<<(std::ostream& os, const RecordedEvent& e)
{
    return os << "{\"" << e.text << "\", " << e.progress << ", " << e.extra << "}";
}

class EventRecorder : public wxEvtHandler
{
public:
    void QueueEvent(wxEvent* pEvent) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (auto* pThreadEvent = dynamic_cast<wxThreadEvent*>(pEvent))
            m_Events.push_back({pThreadEvent->GetId(), pThreadEvent->GetString().utf8_string(),
                                pThreadEvent->GetInt(), pThreadEvent->GetExtraLong()});
        delete pEvent;
    }
    std::vector<RecordedEvent> Events() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Events;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Events.clear();
    }

private:
    mutable std::mutex m_Mutex;
    std::vector<RecordedEvent> m_Events;
};

#endif
