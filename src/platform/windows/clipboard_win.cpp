// Windows: the Win32 clipboard. Snapshots keep every memory-based format (text, CF_DIB images,
// CF_HDROP file lists, registered formats); handle-based GDI formats are rebuilt by the system
// from their memory-based equivalents.
#include <windows.h>

#include <string>
#include <thread>

#include "platform/clipboard.hpp"

namespace orbelo::platform {

namespace {

// Another program may hold the clipboard for a moment. Ten tries with nine pauses of 20 ms between
// them give up after about 180 ms.
constexpr int OPEN_ATTEMPTS = 10;
constexpr DWORD OPEN_RETRY_MS = 20;

// The first call measures and the second fills. The length is passed explicitly, so no terminator
// is counted, and empty text measures 0 and stays empty.
std::wstring widen(const std::string& text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string narrow(const wchar_t* text, size_t length) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
    return out;
}

// These formats stand for GDI objects or for data the owner draws itself, so copying a block of
// bytes would not copy their content.
bool memory_format(UINT format) {
    switch (format) {
        case CF_BITMAP:
        case CF_METAFILEPICT:
        case CF_PALETTE:
        case CF_ENHMETAFILE:
        case CF_OWNERDISPLAY:
        case CF_DSPBITMAP:
        case CF_DSPMETAFILEPICT:
        case CF_DSPENHMETAFILE: return false;
        default: return true;
    }
}

// The number of a registered format can differ between sessions, so its name is kept. Predefined
// formats have no name and become "#" and their number: CF_UNICODETEXT, 13, gives "#13".
std::string format_name(UINT format) {
    wchar_t name[256];
    int n = GetClipboardFormatNameW(format, name, 256);
    if (n > 0) return narrow(name, static_cast<size_t>(n));
    return "#" + std::to_string(format);
}

// Turns format_name() round: "#13" gives 13 again, and registering a name that is already known
// returns its existing number.
UINT format_id(const std::string& name) {
    if (!name.empty() && name[0] == '#') return static_cast<UINT>(std::stoul(name.substr(1)));
    return RegisterClipboardFormatW(widen(name).c_str());
}

// Holds the clipboard open for one scope, so every early return in the methods below gives it back
// to other programs. Callers check ok() before touching the clipboard.
class Opened {
public:
    Opened() {
        for (int i = 0; i < OPEN_ATTEMPTS && !ok_; ++i) {
            if (i) Sleep(OPEN_RETRY_MS);
            ok_ = OpenClipboard(nullptr) != 0;
        }
    }
    ~Opened() {
        if (ok_) CloseClipboard();
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

tl::unexpected<Error> busy() { return fail(ErrorKind::io, "Presse-papier indisponible", "OpenClipboard failed"); }

bool put(UINT format, const void* data, size_t size) {
    // A movable block of zero bytes comes back discarded and cannot be locked, so empty data still
    // gets one byte.
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size ? size : 1);
    if (!memory) return false;
    void* target = GlobalLock(memory);
    if (size) memcpy(target, data, size);
    GlobalUnlock(memory);
    if (!SetClipboardData(format, memory)) {
        // The system owns the block once SetClipboardData succeeds; it is ours to free only when
        // that fails.
        GlobalFree(memory);
        return false;
    }
    return true;
}

class WinClipboard final : public Clipboard {
public:
    Result<std::optional<std::string>> read_text() override {
        Opened open;
        if (!open.ok()) return busy();
        HANDLE data = GetClipboardData(CF_UNICODETEXT);
        // A clipboard without text is a normal answer, an empty optional, unlike one that cannot
        // be opened.
        if (!data) return std::optional<std::string>();
        const auto* text = static_cast<const wchar_t*>(GlobalLock(data));
        if (!text) return std::optional<std::string>();
        std::string out = narrow(text, wcslen(text));
        GlobalUnlock(data);
        return std::optional<std::string>(std::move(out));
    }

    Status write_text(const std::string& text) override {
        Opened open;
        if (!open.ok()) return busy();
        EmptyClipboard();
        std::wstring wide = widen(text);
        // The size is in bytes and includes the terminating null that the format requires: "ab"
        // takes 3 * 2 = 6 bytes.
        if (!put(CF_UNICODETEXT, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t)))
            return fail(ErrorKind::io, "Impossible d'écrire dans le presse-papier", "SetClipboardData");
        return {};
    }

    Status clear() override {
        Opened open;
        if (!open.ok()) return busy();
        EmptyClipboard();
        return {};
    }

    Result<ClipboardContents> snapshot() override {
        Opened open;
        if (!open.ok()) return busy();
        ClipboardContents contents;
        // Zero asks for the first format, each format asks for the one after it, and a zero answer
        // ends the walk. Formats that give no data or cannot be locked are left out.
        for (UINT format = EnumClipboardFormats(0); format; format = EnumClipboardFormats(format)) {
            if (!memory_format(format)) continue;
            HANDLE data = GetClipboardData(format);
            if (!data) continue;
            const void* bytes = GlobalLock(data);
            if (!bytes) continue;
            // GlobalSize reports the allocated block, which can be larger than what its owner
            // asked for, so a copy may end in padding.
            contents.items.push_back(
                {format_name(format), std::string(static_cast<const char*>(bytes), GlobalSize(data)), {}, 8});
            GlobalUnlock(data);
        }
        return contents;
    }

    Status restore(const ClipboardContents& contents) override {
        Opened open;
        if (!open.ok()) return busy();
        EmptyClipboard();
        // The captured order is kept because many programs take the first format they understand.
        for (const auto& item : contents.items) put(format_id(item.format), item.data.data(), item.data.size());
        return {};
    }
};

}  // namespace

std::unique_ptr<Clipboard> make_system_clipboard() { return std::make_unique<WinClipboard>(); }

}  // namespace orbelo::platform
