// Asks whether a file or folder exists without freezing the window: the question runs on a
// worker thread while the user-interface thread keeps handling events (a slow network mount can
// take seconds to answer). When the answer takes longer than the loading-box delay (one second),
// the loading box is shown, and hidden again once the answer has come.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>

class FileExistsCheck {
  public:
    using Query = std::function<bool(const QString& path)>;

    FileExistsCheck() = default;

    // Called on the user-interface thread: show and hide the loading box.
    void SetLoadingBox(std::function<void()> show, std::function<void()> hide) {
        show_ = std::move(show);
        hide_ = std::move(hide);
    }
    // Replaces the file-system query (tests); null restores it.
    void SetQueryForTest(Query query) { query_ = std::move(query); }
    void SetLoadingBoxDelayMs(int ms) { delayMs_ = ms; }

    // True when path names an existing file or folder whose attributes can be read. An empty
    // path is false. User-interface thread; one check at a time (a nested call answers false).
    bool CheckFileExistsAsync(const QString& path);

    // Whether the last check showed the loading box.
    bool LoadingBoxWasShown() const { return shownLast_; }

  private:
    std::function<void()> show_;
    std::function<void()> hide_;
    Query query_;
    int delayMs_ = 1000;
    bool busy_ = false;
    bool shownLast_ = false;
};

// The file-system query: the path's attributes can be read (it exists, following links).
bool FileAttributesReadable(const QString& path);
