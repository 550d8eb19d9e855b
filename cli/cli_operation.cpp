#include "cli/cli_operation.h"

#include "SerialInterface/adapter_latency.h"
#include "SerialInterface/serial_interface.h"
#include "cli/cli_frame_log.h"
#include "cli/cli_output.h"
#include "firmware/firmware_image.h"

#include <wx/event.h>

#include <memory>
#include <set>

namespace {

// The step texts -v has shown for the unit this thread works on: each once,
// though the unit's identity is read before its upload and both open the
// port and check the model.
thread_local std::set<std::string> t_StepsShown;

class InterruptStop : public SerialStopRequest
{
public:
    bool IsStopRequested() const override { return Interrupted(); }
};

// Takes the worker's events as they are posted; the operation runs on this
// thread, so each is handled before the worker goes on.
class OperationSink : public wxEvtHandler
{
public:
    OperationSink(OperationEvents& events, const ProgressFunction& onProgress)
        : m_Events(events), m_onProgress(onProgress)
    {
    }

    void QueueEvent(wxEvent* pEvent) override
    {
        std::unique_ptr<wxEvent> owned(pEvent);
        if (auto* pThreadEvent = dynamic_cast<wxThreadEvent*>(pEvent))
        {
            if (g_Style.bSteps)
                ShowStep(*pThreadEvent);
            m_Events.Take(*pThreadEvent);
            if (m_onProgress)
                m_onProgress(m_Events.Outcome());
        }
    }

private:
    // Each new step text once: the upload repeats its text for every block.
    void ShowStep(const wxThreadEvent& event)
    {
        const std::string strText = Utf8(event.GetString());
        if (event.GetExtraLong() == -1 || strText.empty() || !t_StepsShown.insert(strText).second)
            return;
        // The steps of a station's ports come at once: each says its port.
        const std::string& strPort = ThisThreadsPort();
        if (g_Style.bJson)
        {
            JsonObject step;
            if (!strPort.empty())
                step.Add("port", strPort);
            Line(step.Add("event", "step").Add("text", strText).ToString());
        }
        else
            ErrAbout(strPort, strText);
    }

    OperationEvents& m_Events;
    const ProgressFunction& m_onProgress;
};

} // namespace

void BeginUnitSteps()
{
    t_StepsShown.clear();
}

void OperationEvents::Take(const wxThreadEvent& event)
{
    m_Outcome = event.GetPayload<DeviceOutcome>();
    m_Failure.Take(event);
}

std::string OperationEvents::Message() const
{
    if (Succeeded() || Stopped())
        return std::string();
    return Utf8(m_Failure.Text());
}

OperationRun RunOperation(SerialInterface& serial, const FirmwareImage& image, uint8_t ucOperation,
                          const ProgressFunction& onProgress)
{
    // Once per port: an upload with --repeat runs many operations.
    const std::string strAdvice = TakeAdapterLatencyNotice(Utf8(serial.GetSelectedSerialPortName()));
    if (!strAdvice.empty())
        Err("warning: " + strAdvice);
    OperationRun outcome;
    ClearDeviceInfo(outcome.info);
    OperationSink sink(outcome, onProgress);
    InterruptStop stop;
    PortFrameLog frames(ThisThreadsPort());
    RunDeviceOperation(serial, image, ucOperation, outcome.info, &sink, 0, &stop, nullptr, frames.IfLogging());
    return outcome;
}

std::string DeviceSerial(const DeviceInfo& info)
{
    return info.m_bSerialNumberValid ? Utf8(wxString(info.m_szSerialNumber, wxConvISO8859_1)) : std::string();
}
