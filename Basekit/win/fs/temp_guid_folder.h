#pragma once
// A private scratch folder for the length of one operation: a folder named by
// a new GUID, created below a base folder on first request and deleted with
// everything in it when the holder is released.
//
//   CTempGuidFolder temp(util::WideToUtf8(win::fs::GetTempDirectory()));
//   temp.Create();
//   WritePem(temp.Folder() + "key.pem");
//   // the folder and the file go when `temp` does
#include <functional>
#include <string>

class CTempGuidFolder {
public:
    // Creates nothing yet.
    explicit CTempGuidFolder(std::string baseFolder);
    // Removes the folder; a failure is logged, never thrown.
    ~CTempGuidFolder();
    CTempGuidFolder(const CTempGuidFolder&) = delete;
    CTempGuidFolder& operator=(const CTempGuidFolder&) = delete;

    // Creates the folder (and a missing base) once per holder. Fails, creating
    // nothing, when no GUID text can be made, so that the base itself never
    // becomes the folder.
    void Create();
    // The created folder ending in '\', or empty before Create.
    const std::string& Folder() const { return folder_; }
    const std::string& BaseFolder() const { return base_; }

    // Deletes the created folder with its content; a failure is logged, never thrown.
    void Remove() noexcept;

    // ---- test seam ----
    // Replaces the GUID text of new folders; an empty function restores it.
    static void SetNameSourceForTest(std::function<std::string()> source);

private:
    std::string folder_;  // UTF-8
    std::string base_;    // UTF-8
};
