#include "platform/platform.h"
#include "platform/win32/win32_error.h"

#include <windows.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace platform {

namespace {

struct DcDeleter {
    void operator()(HDC dc) const { DeleteDC(dc); }
};
using MemoryDc = std::unique_ptr<std::remove_pointer_t<HDC>, DcDeleter>;

struct GdiObjectDeleter {
    void operator()(HBITMAP bitmap) const { DeleteObject(bitmap); }
};
using Bitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, GdiObjectDeleter>;

// Keeps a bitmap selected into a DC for one scope; a bitmap must be
// deselected again before it can be deleted.
class SelectionGuard {
public:
    SelectionGuard(HDC dc, HGDIOBJ object) : dc_(dc), previous_(SelectObject(dc, object)) {}
    ~SelectionGuard() {
        if (ok()) SelectObject(dc_, previous_);
    }
    SelectionGuard(const SelectionGuard&) = delete;
    SelectionGuard& operator=(const SelectionGuard&) = delete;
    bool ok() const { return previous_ != nullptr && previous_ != HGDI_ERROR; }

private:
    HDC dc_;
    HGDIOBJ previous_;
};

BOOL CALLBACK collect_monitor(HMONITOR, HDC, LPRECT rect, LPARAM out) {
    // Without a DC the rectangle passed here is the monitor's own rectangle
    // in virtual-desktop coordinates.
    auto* monitors = reinterpret_cast<std::vector<MonitorRect>*>(out);
    monitors->push_back({rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top});
    return TRUE;
}

}  // namespace

struct CaptureContext::Impl {
    HDC screen = nullptr;
};

CaptureContext::CaptureContext() : impl_(std::make_unique<Impl>()) {
    impl_->screen = GetDC(nullptr);
    if (impl_->screen == nullptr) throw win32_failure("GetDC(screen)", GetLastError());
}

CaptureContext::~CaptureContext() {
    ReleaseDC(nullptr, impl_->screen);
}

Point CaptureContext::pointer() {
    POINT p{0, 0};
    GetCursorPos(&p);  // a failed read leaves (0, 0), on the primary monitor
    return {p.x, p.y};
}

std::vector<MonitorRect> CaptureContext::monitors() {
    std::vector<MonitorRect> found;
    if (!EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&found)))
        throw win32_failure("EnumDisplayMonitors", GetLastError());
    return found;
}

void CaptureContext::grab_rows(const MonitorRect& rect, const RowSink& sink) {
    if (rect.width <= 0 || rect.height <= 0)
        throw std::runtime_error("cannot grab an empty rectangle (" + std::to_string(rect.width) +
                                 " x " + std::to_string(rect.height) + ")");
    if (rect.width > std::numeric_limits<int>::max() / 4 / rect.height)
        throw std::runtime_error("rectangle too large to grab (" + std::to_string(rect.width) +
                                 " x " + std::to_string(rect.height) + ")");

    MemoryDc memory(CreateCompatibleDC(impl_->screen));
    if (!memory) throw win32_failure("CreateCompatibleDC", GetLastError());

    // One blit of the whole rectangle: the screen as one moment. Bands
    // blitted one after another tear whatever moves between them, and
    // CAPTUREBLT hides the pointer for each blit, so it would blink. The
    // bitmap lives only for this call.
    const int stride = rect.width * 4;  // 32-bit rows are always DWORD-aligned
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = rect.width;
    info.bmiHeader.biHeight = -rect.height;  // negative: rows top to bottom
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    Bitmap bitmap(CreateDIBSection(memory.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!bitmap || bits == nullptr) throw win32_failure("CreateDIBSection", GetLastError());

    SelectionGuard selected(memory.get(), bitmap.get());
    if (!selected.ok()) throw win32_failure("SelectObject", GetLastError());
    // CAPTUREBLT takes layered (translucent) windows into the picture too.
    if (!BitBlt(memory.get(), 0, 0, rect.width, rect.height, impl_->screen, rect.left, rect.top,
                SRCCOPY | CAPTUREBLT))
        throw win32_failure("BitBlt", GetLastError());
    GdiFlush();
    // Handed on whole: the scaler then works on both cores.
    sink(static_cast<const std::uint8_t*>(bits), 0, rect.height, stride);
}

int CaptureContext::prepare_grab(const MonitorRect& rect) {
    // A grab keeps nothing between calls, and hands the rectangle over whole.
    return rect.height;
}

}  // namespace platform
