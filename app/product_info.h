// Names and addresses of the product, shared by the main window, the
// configuration store and the About box.
#ifndef U517_APP_PRODUCT_INFO_H
#define U517_APP_PRODUCT_INFO_H

// The window title; the configuration store's application name is this text
// with the spaces removed ("517Utility").
constexpr char kAppTitle[] = "517 Utility";
constexpr char kVendorName[] = "Ulvenor";
constexpr char kWebsiteUrl[] = "https://www.ulvenor.example/517";
constexpr char kCopyright[] = "Copyright (C) 2026 Ulvenor";

#endif
