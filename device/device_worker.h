// The body of a device operation, run on the worker thread: open the port,
// check that a 517 answers, read its identity or upload the firmware image,
// close the port, and report every step as thread events.
#ifndef U517_DEVICE_WORKER_H
#define U517_DEVICE_WORKER_H

#include <cstdint>

class SerialInterface;
class SerialStopRequest;
struct FirmwareImage;
class wxEvtHandler;

enum : uint8_t
{
    OPERATION_NONE = 0,
    OPERATION_READ_DEVICE_INFO = 1,
    OPERATION_UPLOAD_FIRMWARE = 3,
};

enum : uint16_t { DEVICE_MODEL_517 = 517 };

struct DeviceInfo
{
    uint16_t m_usModelNumber;
    bool m_bModelNumberValid;
    uint8_t m_ucVersionMajor;
    uint8_t m_ucVersionMinor;
    uint8_t m_ucVersionBuild;
    bool m_bVersionValid;
    char m_szSerialNumber[10];
    bool m_bSerialNumberValid;
};

void ClearDeviceInfo(DeviceInfo& info);

// Runs one operation and returns the thread's exit code (0). Events go to
// pSink as wxEVT_THREAD with identifier iEventId. pStop (517cli's, and the
// window's when a termination signal arrives) is asked before each upload block and before the upload end: when
// it answers true the upload ends there, between two messages, as a failed
// one (final event with the last block's text and progress, flag 0).
int RunDeviceOperation(SerialInterface& serial, const FirmwareImage& image, uint8_t ucOperation,
                       DeviceInfo& info, wxEvtHandler* pSink, int iEventId,
                       const SerialStopRequest* pStop = nullptr);

#endif
