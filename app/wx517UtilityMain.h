// The main window of the 517 Utility. It owns everything the commands work
// on; its methods are spread over the directories of their subsystems
// (device/ for the operations, firmware/ for the file selection,
// SerialInterface/ for the port dialog, app/ for the shell).
#ifndef U517_APP_WX517UTILITYMAIN_H
#define U517_APP_WX517UTILITYMAIN_H

#include "SerialInterface/serial_interface.h"
#include "device/device_worker.h"
#include "firmware/firmware_image.h"

#include <wx/frame.h>
#include <wx/thread.h>

#include <atomic>
#include <memory>

class PortWatcher;
class SerialPortSettings;
class wxConfigBase;
class wxBoxSizer;
class wxGridSizer;
class wxMenu;
class wxMenuBar;
class wxMenuItem;
class wxPanel;
class wxGenericProgressDialog;
class wxStaticText;
class wxStatusBar;
class wxThreadEvent;

// The user manual for Help > Manual, found from the working directory and
// the directory of the program's executable: its absolute path, or empty
// when there is none.
wxString FindUserManual(const wxString& strExecutableDir);

// Set on the GUI thread, asked by the worker before each upload block.
class WorkerStopRequest : public SerialStopRequest
{
public:
    bool IsStopRequested() const override { return m_bStop.load(); }
    void Set(bool bStop) { m_bStop.store(bStop); }

private:
    std::atomic<bool> m_bStop{false};
};

class wx517UtilityFrame : public wxFrame, public wxThreadHelper
{
public:
    wx517UtilityFrame(wxWindow* parent, wxWindowID id = wxID_ANY);
    virtual ~wx517UtilityFrame();

    static const long ID_STATICTEXT2;
    static const long ID_SERIALNUMBER;
    static const long ID_PANEL1;
    static const long ID_MENU_QUIT;
    static const long ID_MENU_READ;
    static const long ID_MENU_UPLOAD;
    static const long ID_MENU_SERIAL_PORT;
    static const long ID_MENU_MANUAL;
    static const long ID_MENU_WEBSITE;
    static const long ID_MENU_ABOUT;
    static const long ID_STATUSBAR1;
    static const int ID_DEVICE_THREAD;
    static const int ID_PORTS_CHANGED;

    // Shell helpers.
    void EnableDeviceMenuItems(bool bEnable);
    void ShowSerialPortStatus(bool bNoPort);
    void ClearDeviceInfoDisplay();

    // Persisted settings.
    bool LoadSettings();
    bool SaveSettings();

    // Firmware.
    void ClearFirmwareImage();
    bool SelectFirmwareFile();

    // Ports that come and go. The watcher's thread posts ID_PORTS_CHANGED;
    // the window brings the list, the selection, the status bar and an open
    // port dialog up to date, after the operation when one runs.
    void OnPortsChanged(wxThreadEvent& event);
    void FollowPortChange();
    bool IsWatchingPorts() const;

    // Device operations.
    void OnDeviceOperation(wxCommandEvent& event);
    void OnThreadEvent(wxThreadEvent& event);
    void ShowDeviceInfo();

    // The program is told to end from outside (strCause names why: a
    // signal, the end of the user's session): a running upload stops
    // between two blocks, the operation is recorded, its progress dialog
    // goes, the settings are saved. The caller ends the process, or lets
    // the toolkit close the window.
    void PrepareToEnd(const wxString& strCause);

    // Accessors for tests and the dialogs.
    SerialInterface& GetSerialInterface() { return m_SerialInterface; }
    FirmwareImage& GetFirmwareImage() { return m_FirmwareImage; }
    const DeviceInfo& GetDeviceInfo() const { return m_DeviceInfo; }
    wxStaticText* GetVersionText() const { return m_pVersionText; }
    wxStaticText* GetSerialNumberText() const { return m_pSerialNumberText; }
    wxMenu* GetDeviceMenu() const { return m_pDeviceMenu; }
    bool IsOperationRunning() const { return m_pProgressDialog != nullptr; }
    const wxString& GetFirmwarePath() const { return m_strFirmwarePath; }
    const wxString& GetFirmwareName() const { return m_strFirmwareName; }

protected:
    wxThread::ExitCode Entry() override;

private:
    void OnQuit(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    // Logging off or shutting down, as the toolkit reports it to the
    // application object.
    void OnSessionEnd(wxCloseEvent& event);
    void OnSerialPortSettings(wxCommandEvent& event);
    void OnManual(wxCommandEvent& event);
    void OnWebsite(wxCommandEvent& event);
    void OnAbout(wxCommandEvent& event);

    void StartOperation(bool bUpload, wxString& strFailure);
    void EndOperation(bool bCompleted);
    // Appends the finished Read or Upload to the service record with the
    // result "ok", "failed" or "interrupted".
    void RecordOperation(const char* pszResult, const wxString& strMessage);
    // Stops a running operation without showing anything, waits for the
    // worker and records the outcome.
    void StopOperation(const wxString& strCause);
    // What every close does: wait for the worker, save the settings.
    void FinishSession();
    // Joins the last worker thread; it has ended or is about to.
    void WaitForWorker();
    // Restores the 400 x 150 client area after the bars are attached and
    // pins the frame at that size.
    void FixWindowSize();

    wxConfigBase* m_pConfig;
    DeviceInfo m_DeviceInfo;
    SerialInterface m_SerialInterface;
    // The toolkit's own progress dialog on every system: Windows' native
    // one runs on a thread of its own and shows each update only at its
    // next timer tick, so that it lags behind the operation and stays up
    // through the pause after a completed one.
    wxGenericProgressDialog* m_pProgressDialog;
    uint8_t m_ucOperation;
    FirmwareImage m_FirmwareImage;
    wxString m_strFirmwarePath;
    wxString m_strFirmwareName;
    wxBoxSizer* m_pBoxSizerInner;
    wxStaticText* m_pSerialNumberText;
    wxPanel* m_pPanel;
    wxStatusBar* m_pStatusBar;
    wxMenu* m_pFileMenu;
    wxStaticText* m_pVersionText;
    wxGridSizer* m_pGridSizer;
    wxMenu* m_pSettingsMenu;
    wxMenuItem* m_pSerialPortMenuItem;
    wxMenuItem* m_pUploadMenuItem;
    wxMenu* m_pDeviceMenu;
    wxMenuBar* m_pMenuBar;
    wxMenuItem* m_pWebsiteMenuItem;
    wxMenuItem* m_pManualMenuItem;
    wxMenuItem* m_pReadMenuItem;
    wxMenu* m_pHelpMenu;
    wxBoxSizer* m_pBoxSizerOuter;
    std::unique_ptr<PortWatcher> m_pPortWatcher;
    // The port the user asked for (saved, or chosen in the port dialog):
    // selected again whenever it is listed.
    wxString m_strWantedPort;
    bool m_bPortChangePending = false;   // a change came while an operation ran
    bool m_bStartingOperation = false;   // StartOperation is setting up the worker
    SerialPortSettings* m_pPortDialog = nullptr;   // the open port dialog
    // Follows a change that came while an operation ran, once it has ended.
    void FollowDeferredPortChange();
    bool m_bWorkerStarted = false;   // a worker was run and not yet joined
    bool m_bOutcomePending = false;  // the running operation is not recorded yet
    WorkerStopRequest m_WorkerStop;
    // How the last worker ended, and its failure's message; written by the
    // worker as it ends, read only after it has been joined.
    DeviceOutcome m_WorkerOutcome;
    wxString m_strWorkerFailure;
    // An upload's unit as the worker read it before the upload started, for
    // the service record; the labels keep showing m_DeviceInfo.
    DeviceInfo m_IdentityBefore{};
    bool m_bClosing = false;         // events still queued are no longer shown

    wxDECLARE_EVENT_TABLE();
};

#endif
