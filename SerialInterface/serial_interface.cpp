// placeholder
#include "SerialInterface/serial_interface.h"
SerialInterface::SerialInterface() : m_uiBaudRateIndex(7), m_uiDataBitsIndex(1), m_uiParityIndex(0), m_uiStopBitsIndex(0), m_hSerialPort(-1) {}
SerialInterface::~SerialInterface() {}
