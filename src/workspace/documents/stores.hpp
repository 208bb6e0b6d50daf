#pragma once
// The artifact and template stores: one folder per record under the data directory, holding
// meta.json and the record's files. Reads never raise (a missing or damaged file gives
// nothing); a failed write of a record is returned to the caller.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "workspace/documents/records.hpp"

namespace orbelo::documents {

namespace fs = std::filesystem;

inline constexpr const char* ARTIFACTS_DIR = "artifacts";
inline constexpr const char* TEMPLATES_DIR = "artifact_templates";
inline constexpr const char* CHAT_UPLOADS_DIR = "chat-uploads";
inline constexpr const char* META_FILE = "meta.json";
inline constexpr const char* RENDERED_DOCX = "rendered.docx";
inline constexpr const char* RENDERED_PPTX = "rendered.pptx";

// A record id or a file name that names one entry directly inside a folder: not empty, not
// "." or "..", no slash or backslash (nor a NUL).
bool is_single_component(const std::string& name);

class ArtifactStore {
public:
    virtual ~ArtifactStore() = default;
    virtual Result<Artifact> create(const std::string& title, const std::string& content = {},
                                    const std::string& fmt = "markdown",
                                    const std::optional<ArtifactSource>& source = std::nullopt,
                                    const std::optional<std::string>& template_id = std::nullopt) = 0;
    virtual std::vector<Artifact> list() = 0;
    virtual std::optional<Artifact> get(const std::string& id) = 0;
    // Nothing (the value) when the artifact is absent.
    virtual Result<std::optional<Artifact>> update(const std::string& id, const std::optional<std::string>& title,
                                                   const std::optional<std::string>& content,
                                                   const std::optional<std::string>& fmt) = 0;
    virtual bool remove(const std::string& id) = 0;
};

class LocalArtifactStore final : public ArtifactStore {
public:
    explicit LocalArtifactStore(fs::path folder);

    Result<Artifact> create(const std::string& title, const std::string& content = {},
                            const std::string& fmt = "markdown",
                            const std::optional<ArtifactSource>& source = std::nullopt,
                            const std::optional<std::string>& template_id = std::nullopt) override;
    std::vector<Artifact> list() override;
    std::optional<Artifact> get(const std::string& id) override;
    // A change of content or format drops the rendered Word and PowerPoint files: they no
    // longer show the artifact, and exports are then made from the edited content.
    Result<std::optional<Artifact>> update(const std::string& id, const std::optional<std::string>& title,
                                           const std::optional<std::string>& content,
                                           const std::optional<std::string>& fmt) override;
    bool remove(const std::string& id) override;

    const fs::path& folder() const { return folder_; }
    fs::path images_dir(const std::string& id) const;
    std::optional<fs::path> save_image(const std::string& id, const std::string& bytes, const std::string& filename);
    std::optional<fs::path> save_rendered_docx(const std::string& id, const std::string& bytes);
    std::optional<fs::path> save_rendered_pptx(const std::string& id, const std::string& bytes);
    std::optional<fs::path> rendered_docx_path(const std::string& id) const;
    std::optional<fs::path> rendered_pptx_path(const std::string& id) const;

private:
    std::optional<fs::path> save_rendered(const std::string& id, const std::string& bytes, const char* file,
                                          const char* operation);
    fs::path folder_;
};

class TemplateStore {
public:
    virtual ~TemplateStore() = default;
    virtual std::vector<Template> list() = 0;
    virtual std::optional<Template> get(const std::string& id) = 0;
    virtual Result<Template> create_html(
        const std::string& name, const std::string& body,
        const std::optional<std::vector<Placeholder>>& placeholders = std::nullopt) = 0;
    virtual Result<Template> create_docx(
        const std::string& name, const std::string& bytes, const std::string& filename = "template.docx",
        const std::optional<std::vector<Placeholder>>& placeholders = std::nullopt) = 0;
    virtual Result<Template> create_pptx(
        const std::string& name, const std::string& bytes, const std::string& filename = "template.pptx",
        const std::optional<std::vector<Placeholder>>& placeholders = std::nullopt) = 0;
    virtual std::optional<fs::path> get_docx_path(const std::string& id) = 0;
    virtual std::optional<fs::path> get_pptx_path(const std::string& id) = 0;
    virtual bool remove(const std::string& id) = 0;
};

class LocalTemplateStore final : public TemplateStore {
public:
    explicit LocalTemplateStore(fs::path folder);

    std::vector<Template> list() override;
    std::optional<Template> get(const std::string& id) override;
    Result<Template> create_html(const std::string& name, const std::string& body,
                                 const std::optional<std::vector<Placeholder>>& placeholders = std::nullopt) override;
    // The file is written first: when it cannot be, no template is created and the error is
    // returned (a template without its file could never be filled).
    Result<Template> create_docx(const std::string& name, const std::string& bytes,
                                 const std::string& filename = "template.docx",
                                 const std::optional<std::vector<Placeholder>>& placeholders = std::nullopt) override;
    Result<Template> create_pptx(const std::string& name, const std::string& bytes,
                                 const std::string& filename = "template.pptx",
                                 const std::optional<std::vector<Placeholder>>& placeholders = std::nullopt) override;
    std::optional<fs::path> get_docx_path(const std::string& id) override;
    std::optional<fs::path> get_pptx_path(const std::string& id) override;
    bool remove(const std::string& id) override;

    const fs::path& folder() const { return folder_; }

private:
    Result<Template> create_file(const std::string& kind, const std::string& name, const std::string& bytes,
                                 const std::string& filename,
                                 const std::optional<std::vector<Placeholder>>& placeholders);
    std::optional<fs::path> file_path(const std::string& id, const std::string& kind);
    fs::path folder_;
};

// Stores on the data directory's folders (or on those of `data_dir`).
LocalArtifactStore get_artifact_store();
LocalTemplateStore get_template_store();
LocalArtifactStore artifact_store_in(const fs::path& data_dir);
LocalTemplateStore template_store_in(const fs::path& data_dir);

// settings.yaml `artifacts.enabled` (default true), read at every call; false on any failure.
bool is_artifacts_enabled();
bool is_artifacts_enabled(const fs::path& data_dir);

}  // namespace orbelo::documents
