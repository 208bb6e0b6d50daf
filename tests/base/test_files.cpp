#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "support/temp_dir.hpp"

namespace orbelo {
namespace {

using test::TempDir;

// Sets the umask for one test, so that file modes are checked exactly.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::vector<std::string> folder_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Files, ReadFileGivesWholeContentOrNothing) {
    TempDir dir;
    const std::string binary("a\0b\xff\n", 5);
    EXPECT_EQ(read_file(dir.write("f.bin", binary)), binary);
    EXPECT_EQ(read_file(dir.write("empty", "")), std::string());
    EXPECT_EQ(read_file(dir / "missing"), std::nullopt);
    EXPECT_EQ(read_file(dir.path()), std::nullopt);  // a folder is not a file
}

TEST(Files, PathInsideResolvesDotsAndLinksFirst) {
    TempDir dir;
    dir.write("folder/a.txt", "a");
    dir.write("folder/sub/b.txt", "b");
    dir.write("folder-extra/c.txt", "c");
    dir.write("outside/secret.txt", "s");
    fs::create_symlink(dir / "outside", dir / "folder" / "link-out");
    fs::create_symlink(dir / "folder" / "sub", dir / "folder" / "link-in");
    fs::create_symlink(dir / "folder", dir / "alias");
    const fs::path folder = dir / "folder";
    struct Case {
        const char* name;
        fs::path path;
        fs::path folder;
        FolderItself itself;
        bool inside;
    };
    const std::vector<Case> cases{
        {"a file in it", folder / "a.txt", folder, FolderItself::outside, true},
        {"a file not made yet", folder / "new" / "d.txt", folder, FolderItself::outside, true},
        {"out through ..", folder / ".." / "outside" / "secret.txt", folder, FolderItself::inside, false},
        {"out through .. not made yet", folder / "new" / ".." / ".." / "outside", folder, FolderItself::inside, false},
        {"out through a link", folder / "link-out" / "secret.txt", folder, FolderItself::inside, false},
        {"a link that stays in", folder / "link-in" / "b.txt", folder, FolderItself::outside, true},
        {"a folder of the same prefix", dir / "folder-extra" / "c.txt", folder, FolderItself::inside, false},
        {"the folder itself, allowed", folder, folder, FolderItself::inside, true},
        {"the folder itself, refused", folder / "sub" / "..", folder, FolderItself::outside, false},
        {"a folder given with a trailing separator", folder / "a.txt", dir / "folder/", FolderItself::outside, true},
        {"through a link to the folder", dir / "alias" / "a.txt", folder, FolderItself::outside, true},
        {"a relative path", "a.txt", folder, FolderItself::inside, false},
        {"no folder", folder / "a.txt", fs::path(), FolderItself::inside, false},
    };
    for (const auto& c : cases) EXPECT_EQ(path_inside(c.path, c.folder, c.itself), c.inside) << c.name;
}

// Lines from the end, for every way a line can meet a chunk's edge.
TEST(Files, LinesFromTheEndAcrossChunkEdges) {
    TempDir dir;
    const std::string long_line(300, 'x');
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> lines;  // as handed out, last first
    };
    const std::vector<Case> cases = {
        {"ended by a break", "a\nbb\nccc\n", {"", "ccc", "bb", "a"}},
        {"no final break", "a\nbb\nccc", {"ccc", "bb", "a"}},
        {"blank lines and CR", "a\r\n\n\nb\r\n", {"", "b\r", "", "", "a\r"}},
        {"one line", "seule", {"seule"}},
        {"empty file", "", {}},
        {"only breaks", "\n\n", {"", "", ""}},
        {"a line longer than many chunks", "a\n" + long_line + "\nb\n", {"", "b", long_line, "a"}},
        {"UTF-8 cut by the chunk", "é\nàç\n", {"", "àç", "é"}},
    };
    for (const auto& c : cases) {
        const fs::path file = dir.write("lines.txt", c.content);
        for (std::size_t chunk : {1, 2, 3, 7, 64, 65536}) {
            std::vector<std::string> got;
            ASSERT_TRUE(read_lines_from_end(
                file,
                [&](std::string_view l) {
                    got.emplace_back(l);
                    return true;
                },
                chunk));
            EXPECT_EQ(got, c.lines) << c.name << ", chunk " << chunk;
        }
    }
    // Stopping early reads no further; a missing file is a failure.
    const fs::path file = dir.write("lines.txt", "1\n2\n3\n4");
    std::vector<std::string> got;
    ASSERT_TRUE(read_lines_from_end(
        file,
        [&](std::string_view l) {
            got.emplace_back(l);
            return got.size() < 2;
        },
        2));
    EXPECT_EQ(got, (std::vector<std::string>{"4", "3"}));
    EXPECT_FALSE(read_lines_from_end(dir / "missing", [](std::string_view) { return true; }));
}

TEST(Files, AtomicWriteReplacesContentAndLeavesNoTemporary) {
    TempDir dir;
    const fs::path target = dir / "settings.yaml";
    ASSERT_TRUE(write_file_atomic(target, "first version, rather long\n"));
    ASSERT_TRUE(write_file_atomic(target, "second\n"));
    EXPECT_EQ(read_file(target), "second\n");
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"settings.yaml"});
}

// The piecewise writer: content larger than its buffer arrives whole; without a commit, or
// when a step fails, the target is untouched and no temporary stays.
TEST(Files, PiecewiseWriterCommitsWholeOrNothing) {
    TempDir dir;
    const fs::path target = dir / "big.jsonl";
    std::string expected;
    {
        AtomicFileWriter w(target);
        for (int i = 0; i < 100000; ++i) {
            const std::string line = "ligne " + std::to_string(i) + "\n";
            expected += line;
            w.write(line);
        }
        ASSERT_TRUE(w.commit());
    }
    EXPECT_EQ(read_file(target), expected);
    {
        AtomicFileWriter w(target);
        w.write("abandonné");
    }
    EXPECT_EQ(read_file(target), expected);
    AtomicFileWriter missing(dir / "absent" / "x.json");
    missing.write("x");
    EXPECT_FALSE(missing.commit());
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"big.jsonl"});
}

TEST(Files, GatheredPiecesAndAReplaceOfTheCallersOwn) {
    TempDir dir;
    const fs::path target = dir / "agents.yaml";
    // More pieces than one writev takes, empty ones among them, after buffered text.
    std::vector<std::string> owned;
    for (int i = 0; i < 3000; ++i) owned.push_back(i % 7 == 0 ? "" : "- id: a" + std::to_string(i) + "\n");
    std::vector<std::string_view> pieces(owned.begin(), owned.end());
    std::string expected = "agents:\n";
    for (const auto& p : owned) expected += p;
    {
        AtomicFileWriter w(target);
        w.write("agents:\n");
        w.write_gathered(pieces);
        int replaced = 0;
        ASSERT_TRUE(w.commit([&](const fs::path& temp, const fs::path& to) {
            ++replaced;
            std::error_code ec;
            fs::rename(temp, to, ec);
            return ec;
        }));
        EXPECT_EQ(replaced, 1);
    }
    EXPECT_EQ(read_file(target), expected);
    // A refused replace is the commit's failure, with its cause; the file and folder stay.
    {
        AtomicFileWriter w(target);
        w.write_gathered(pieces);
        auto done = w.commit(
            [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::permission_denied); });
        ASSERT_FALSE(done);
        EXPECT_EQ(w.error_number(), EACCES);
        EXPECT_EQ(done.error().kind, ErrorKind::io);
        EXPECT_NE(done.error().message.find("accès refusé"), std::string::npos) << done.error().message;
    }
    EXPECT_EQ(read_file(target), expected);
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"agents.yaml"});
}

TEST(Files, TemporaryNameSitsBesideTheTarget) {
    const fs::path temp = atomic_temp_path("/data/agents.yaml");
    EXPECT_EQ(temp.parent_path(), fs::path("/data"));
    EXPECT_EQ(temp.filename().string(),
              "agents.yaml." + std::to_string(::getpid()) + "." + std::to_string(::gettid()) + ".tmp");
    // Each thread has its own name, so concurrent writers never share a temporary file.
    fs::path other;
    std::thread([&] { other = atomic_temp_path("/data/agents.yaml"); }).join();
    EXPECT_NE(other, temp);
}

// What the program writes is the user's alone whatever the umask: files 0600, folders 0700
// (the data directory, its parents it makes, the store folders).
TEST(Files, FilesAndFoldersAreTheUsersAloneWhateverTheUmask) {
    for (mode_t umask_value : {mode_t(0), mode_t(022), mode_t(0277)}) {
        SCOPED_TRACE("umask " + std::to_string(umask_value));
        // Made before the umask: under 0277 it would be closed to its own account but for root.
        TempDir dir;
        UmaskGuard mask(umask_value);
        ASSERT_TRUE(write_file_atomic(dir / "normal", "x"));
        EXPECT_EQ(mode_of(dir / "normal"), 0600u);
        ASSERT_TRUE(write_file_atomic(dir / "secret", "k", FileMode::secret));
        EXPECT_EQ(mode_of(dir / "secret"), 0600u);
        AtomicFileWriter writer(dir / "pieces");
        writer.write("a");
        ASSERT_TRUE(writer.commit());
        EXPECT_EQ(mode_of(dir / "pieces"), 0600u);
        ASSERT_TRUE(append_file(dir / "journal", "a\n"));
        EXPECT_EQ(mode_of(dir / "journal"), 0600u);
        // A file readable by all before is replaced by one that is not.
        ::chmod((dir / "normal").c_str(), 0644);
        ASSERT_TRUE(write_file_atomic(dir / "normal", "again"));
        EXPECT_EQ(mode_of(dir / "normal"), 0600u);

        ASSERT_TRUE(create_private_folders(dir / "data" / "deep" / "er"));
        for (const char* f : {"data", "data/deep", "data/deep/er"}) EXPECT_EQ(mode_of(dir / f), 0700u) << f;
        ASSERT_TRUE(make_store_folder(dir / "data", "projects/p1"));
        for (const char* f : {"data/projects", "data/projects/p1"}) EXPECT_EQ(mode_of(dir / f), 0700u) << f;
        // A folder the user made keeps its mode.
        fs::create_directories(dir / "own");
        ::chmod((dir / "own").c_str(), 0755);
        ASSERT_TRUE(create_private_folders(dir / "own" / "sub"));
        EXPECT_EQ(mode_of(dir / "own"), 0755u);
        EXPECT_EQ(mode_of(dir / "own" / "sub"), 0700u);
        // Something else in the way is said.
        dir.write("plain", "x");
        auto refused = create_private_folders(dir / "plain" / "sub");
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message.find("Impossible de créer le dossier"), std::string::npos);
    }
}

// A store file that is a link (a dotfiles folder) is written through to its target, atomically in
// the target's folder; the link stays. A link that loops is an error, not a write.
TEST(Files, LinkedFilesAreWrittenThroughAndStay) {
    TempDir dir;
    fs::create_directories(dir / "dotfiles");
    fs::create_directories(dir / "data");
    dir.write("dotfiles/settings.yaml", "avant\n");
    fs::create_symlink("../dotfiles/settings.yaml", dir / "data" / "settings.yaml");  // relative
    fs::create_symlink(dir / "data" / "settings.yaml", dir / "data" / "chain.yaml");  // a link to a link

    ASSERT_TRUE(write_file_atomic(dir / "data" / "settings.yaml", "après\n"));
    ASSERT_TRUE(write_file_atomic(dir / "data" / "chain.yaml", "encore\n"));
    AtomicFileWriter writer(dir / "data" / "settings.yaml");
    writer.write("par morceaux\n");
    ASSERT_TRUE(writer.commit());
    EXPECT_TRUE(fs::is_symlink(dir / "data" / "settings.yaml"));
    EXPECT_TRUE(fs::is_symlink(dir / "data" / "chain.yaml"));
    EXPECT_EQ(read_file(dir / "dotfiles" / "settings.yaml"), "par morceaux\n");
    EXPECT_EQ(folder_names(dir / "dotfiles"), std::vector<std::string>{"settings.yaml"});
    EXPECT_EQ(folder_names(dir / "data"), (std::vector<std::string>{"chain.yaml", "settings.yaml"}));
    {
        FileTransaction tx({dir / "data" / "settings.yaml"});
        ASSERT_TRUE(write_file_atomic(dir / "data" / "settings.yaml", "ensemble\n"));
        ASSERT_TRUE(tx.commit());
    }
    EXPECT_TRUE(fs::is_symlink(dir / "data" / "settings.yaml"));
    EXPECT_EQ(read_file(dir / "dotfiles" / "settings.yaml"), "ensemble\n");

    fs::create_symlink(dir / "data" / "b.yaml", dir / "data" / "a.yaml");
    fs::create_symlink(dir / "data" / "a.yaml", dir / "data" / "b.yaml");
    auto looped = write_file_atomic(dir / "data" / "a.yaml", "x");
    ASSERT_FALSE(looped);
    EXPECT_NE(looped.error().message.find("lien symbolique en boucle"), std::string::npos) << looped.error().message;
    EXPECT_TRUE(fs::is_symlink(dir / "data" / "a.yaml"));
}

// How a store's file reads: missing only when nothing is there, not even a link.
TEST(Files, StoreFilesThatCannotBeReadAreNeverTakenForMissing) {
    TempDir dir;
    dir.write("ok", "texte");
    fs::create_directories(dir / "folder");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_symlink(dir / "loop2", dir / "loop1");
    fs::create_symlink(dir / "loop1", dir / "loop2");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_TRUE(test::bind_socket(dir / "socket"));
    fs::create_symlink("/dev/null", dir / "device");
    using S = StoreFileRead::State;
    struct Case {
        const char* name;
        S state;
        const char* error;
    };
    const Case cases[] = {
        {"ok", S::read, ""},
        {"absent", S::missing, ""},
        {"folder", S::unreadable, "un dossier occupe sa place"},
        {"dangling", S::unreadable, "le lien symbolique mène à un fichier absent"},
        {"loop1", S::unreadable, "lien symbolique en boucle"},
        {"fifo", S::unreadable, "ce n'est pas un fichier ordinaire"},
        {"socket", S::unreadable, "ce n'est pas un fichier ordinaire"},
        {"device", S::unreadable, "ce n'est pas un fichier ordinaire"},
    };
    for (const auto& c : cases) {
        const StoreFileRead r = read_store_file(dir / c.name);
        EXPECT_EQ(r.state, c.state) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(unreadable_reason(dir / c.name).value_or(""), c.error) << c.name;
    }
    EXPECT_EQ(read_store_file(dir / "ok").text, "texte");
}

// A FIFO (no writer), a socket or a device at a file's name: every read answers at once with
// nothing, every write is refused and leaves it as it is, in its place.
TEST(Files, WhatIsNoPlainFileIsNeverWaitedOnNorWrittenOver) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_TRUE(test::bind_socket(dir / "socket"));
    fs::create_symlink("/dev/null", dir / "device");
    auto type_of = [](const fs::path& p) { return fs::status(p).type(); };
    for (const char* name : {"fifo", "socket", "device"}) {
        SCOPED_TRACE(name);
        const fs::path file = dir / name;
        const fs::file_type before = type_of(file);
        EXPECT_EQ(read_file(file), std::nullopt);
        EXPECT_FALSE(read_lines_from_end(file, [](std::string_view) { return true; }));
        auto refused = write_file_atomic(file, "x");
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message.find("n'est pas un fichier ordinaire ; il est gardé tel quel"),
                  std::string::npos)
            << refused.error().message;
        EXPECT_FALSE(write_run_file(file, "x"));
        EXPECT_FALSE(append_file(file, "x\n"));
        AtomicFileWriter writer(file);
        writer.write("x");
        EXPECT_FALSE(writer.commit());
        {
            FileTransaction tx({file});
            ASSERT_TRUE(write_file_atomic(file, "x"));
            EXPECT_FALSE(tx.commit());
        }
        EXPECT_FALSE(copy_file_private(file, dir / (std::string(name) + ".copy")));
        EXPECT_EQ(type_of(file), before);
    }
    EXPECT_TRUE(fs::is_symlink(dir / "device"));
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"device", "fifo", "socket"}));
}

// A copy is the user's alone whatever the file copied, and never lands on a file that is there
// unless asked to.
TEST(Files, PrivateCopiesWhateverTheSourceMode) {
    UmaskGuard mask(0);
    TempDir dir;
    dir.write("open.yaml", "a: 1\n");
    ::chmod((dir / "open.yaml").c_str(), 0644);
    ASSERT_TRUE(copy_file_private(dir / "open.yaml", dir / "copy.yaml"));
    EXPECT_EQ(mode_of(dir / "copy.yaml"), 0600u);
    EXPECT_EQ(read_file(dir / "copy.yaml"), "a: 1\n");
    dir.write("open.yaml", "a: 2\n");
    EXPECT_FALSE(copy_file_private(dir / "open.yaml", dir / "copy.yaml"));
    EXPECT_EQ(read_file(dir / "copy.yaml"), "a: 1\n");
    ASSERT_TRUE(copy_file_private(dir / "open.yaml", dir / "copy.yaml", true));
    EXPECT_EQ(read_file(dir / "copy.yaml"), "a: 2\n");
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"copy.yaml", "open.yaml"}));
    const int fd = create_private_file(dir / "in-place");
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(mode_of(dir / "in-place"), 0600u);
    EXPECT_LT(create_private_file(dir / "in-place"), 0);  // never over what is there
}

TEST(Files, StaleTemporaryOfThisThreadIsReplacedWithSecretMode) {
    // A left-over temporary, readable by all, under this thread's own name: the write must not
    // reuse it (its mode would leak the secret, and its tail would outlive the new content) but
    // create a fresh 0600 file.
    UmaskGuard mask(0);
    TempDir dir;
    const fs::path target = dir / ".env";
    const fs::path temp = atomic_temp_path(target);
    dir.write(temp.filename().string(), "stale content longer than the secret line");
    ::chmod(temp.c_str(), 0666);
    ASSERT_TRUE(write_file_atomic(target, "KEY=secret\n", FileMode::secret));
    EXPECT_EQ(read_file(target), "KEY=secret\n");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(fs::exists(temp));
}

TEST(Files, StaleTemporariesOfGoneWritersAreRemoved) {
    test::TempDir dir;
    const auto target = dir / "store.yaml";
    dir.write("store.yaml", "kept");
    const std::string own = std::to_string(::getpid());
    const std::string gone = "4000000";  // above the ids the kernel hands out by default
    struct Case {
        std::string name;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"store.yaml." + gone + "." + gone + ".tmp", true},
        {"store.yaml." + gone + ".4000001.tmp", true},
        {"store.yaml." + own + "." + own + ".tmp", false},    // a save of this process
        {"store.yaml.1.1.tmp", false},                        // a live process (init)
        {"other.yaml." + gone + "." + gone + ".tmp", false},  // another store's
        {"store.yaml." + gone + ".tmp", false},               // not our name pattern
        {"store.yaml.x" + gone + "." + gone + ".tmp", false},
        {"store.yaml", false},
    };
    for (const auto& c : cases)
        if (c.name != "store.yaml") dir.write(c.name, "half");
    EXPECT_EQ(remove_stale_temp_files(target), 2u);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
    EXPECT_EQ(test::read_text(target), "kept");
}

// A store of one file per record sweeps its folder and the record folders below it, never
// following a link out of the store.
TEST(Files, StaleTemporariesOfAnyRecordFileAreRemovedBelowAFolder) {
    test::TempDir dir;
    test::TempDir outside;
    const std::string gone = "4000000";
    const std::string own = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"index.json." + gone + "." + gone + ".tmp", true},
        {"a/meta.json." + gone + ".7.tmp", true},
        {"a/runs/r1.json." + gone + ".7.tmp", true},
        {"a/runs/deep/x.json." + gone + ".7.tmp", false},  // below the depth asked
        {"a/meta.json." + own + ".7.tmp", false},          // a save under way in this process
        {"a/meta.json", false},
        {"a/notes.tmp", false},
        {"a/." + gone + "." + gone + ".tmp", false},  // no target name
        {gone + "." + gone + ".tmp", false},
    };
    for (const auto& c : cases) dir.write(c.name, "half");
    outside.write("meta.json." + gone + "." + gone + ".tmp", "someone else's");
    fs::create_directory_symlink(outside.path(), dir / "lien");
    EXPECT_EQ(remove_stale_temp_files_in(dir.path(), 2), 3u);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::exists(outside / ("meta.json." + gone + "." + gone + ".tmp")));

    // Once per process for each folder, until a restart.
    dir.write("b/meta.json." + gone + ".1.tmp", "half");
    remove_stale_temp_files_once(dir.path(), 1);
    EXPECT_FALSE(fs::exists(dir / ("b/meta.json." + gone + ".1.tmp")));
    dir.write("b/meta.json." + gone + ".2.tmp", "half");
    remove_stale_temp_files_once(dir.path(), 1);
    EXPECT_TRUE(fs::exists(dir / ("b/meta.json." + gone + ".2.tmp")));
    forget_temp_file_sweeps();
    remove_stale_temp_files_once(dir.path(), 1);
    EXPECT_FALSE(fs::exists(dir / ("b/meta.json." + gone + ".2.tmp")));
}

// A store's folders are made inside the store: a link below its root is refused, the root
// itself may be one.
TEST(Files, StoreFoldersNeverGoThroughALink) {
    test::TempDir dir;
    test::TempDir outside;
    const fs::path root = dir / "store";
    auto made = make_store_folder(root, fs::path("a") / "images");
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(*made, root / "a" / "images");
    EXPECT_TRUE(fs::is_directory(*made));
    EXPECT_TRUE(make_store_folder(root, "a"));  // already there

    fs::create_directory_symlink(outside.path(), root / "lien");
    dir.write("store/fichier", "x");
    struct Case {
        fs::path relative;
        const char* message;
    };
    for (const Case& c : {Case{"lien", "lien symbolique"}, Case{fs::path("lien") / "sous", "lien symbolique"},
                          Case{"fichier", "n'est pas un dossier"}, Case{fs::path("a") / ".." / "..", "Chemin refusé"},
                          Case{"/etc", "Chemin refusé"}}) {
        auto r = make_store_folder(root, c.relative);
        ASSERT_FALSE(r) << c.relative;
        EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
    }
    EXPECT_TRUE(fs::is_empty(outside.path()));

    fs::create_directory_symlink(root, dir / "racine-liee");
    EXPECT_TRUE(make_store_folder(dir / "racine-liee", "b"));
    EXPECT_TRUE(fs::is_directory(root / "b"));
}

TEST(Files, FailuresAreIoErrorsAndRemoveTheTemporary) {
    TempDir dir;
    auto missing = write_file_atomic(dir / "no-such-folder" / "f.yaml", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::io);
    EXPECT_EQ(missing.error().message.rfind("Impossible d'écrire le fichier", 0), 0u);
    EXPECT_NE(missing.error().message.find("fichier ou dossier introuvable"), std::string::npos)
        << missing.error().message;
    EXPECT_FALSE(fs::exists(dir / "no-such-folder"));

    // The rename fails (the target is a non-empty folder) after the temporary was written.
    fs::create_directories(dir / "busy" / "inside");
    auto busy = write_file_atomic(dir / "busy", "x");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind, ErrorKind::io);
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"busy"});
}

TEST(Files, ConcurrentWritersAlwaysLeaveOneCompleteContent) {
    TempDir dir;
    const fs::path target = dir / "shared.yaml";
    const std::string a(200'000, 'a');
    const std::string b(150'000, 'b');
    ASSERT_TRUE(write_file_atomic(target, a));

    constexpr int ROUNDS = 100;
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    std::thread reader([&] {
        while (!done) {
            auto content = read_file(target);
            if (!content || (*content != a && *content != b)) ++bad_reads;
        }
    });
    auto writer = [&](const std::string& content) {
        for (int i = 0; i < ROUNDS; ++i) ASSERT_TRUE(write_file_atomic(target, content));
    };
    std::thread wa(writer, std::cref(a));
    std::thread wb(writer, std::cref(b));
    wa.join();
    wb.join();
    done = true;
    reader.join();

    EXPECT_EQ(bad_reads, 0);
    const auto final_content = read_file(target);
    ASSERT_TRUE(final_content);
    EXPECT_TRUE(*final_content == a || *final_content == b);
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"shared.yaml"});
}

// Writes held by a transaction: read back on its thread, invisible elsewhere until the commit,
// never written without one; a move that fails puts back the files already moved in.
TEST(Files, TransactionWritesEverythingOrNothing) {
    TempDir dir;
    const fs::path a = dir.write("a.yaml", "a0"), b = dir / "b.yaml", other = dir.write("other", "o0");
    {
        FileTransaction tx({a, b});
        ASSERT_TRUE(write_file_atomic(a, "a1"));
        ASSERT_TRUE(write_file_atomic(b, "b1", FileMode::secret));
        ASSERT_TRUE(write_file_atomic(other, "o1"));  // not held: written now
        EXPECT_EQ(read_file(a), "a1");
        EXPECT_EQ(read_file(dir / "." / "a.yaml"), "a1") << "the same file under another spelling";
        std::optional<std::string> seen_elsewhere;
        std::thread([&] { seen_elsewhere = read_file(a); }).join();
        EXPECT_EQ(seen_elsewhere, "a0");
        EXPECT_FALSE(fs::exists(b));
        EXPECT_TRUE(stage_file_write(a, "a2"));
    }
    EXPECT_EQ(read_file(a), "a0") << "no commit, nothing written";
    EXPECT_FALSE(fs::exists(b));
    EXPECT_EQ(read_file(other), "o1");
    EXPECT_FALSE(stage_file_write(a, "x")) << "no transaction any more";
    {
        FileTransaction tx({a, b});
        ASSERT_TRUE(write_file_atomic(a, "a2"));
        ASSERT_TRUE(write_file_atomic(b, "b2", FileMode::secret));
        ASSERT_TRUE(tx.commit());
    }
    EXPECT_EQ(read_file(a), "a2");
    EXPECT_EQ(read_file(b), "b2");
    struct stat st {};
    ASSERT_EQ(::stat(b.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        // The second target cannot be replaced: the first gets its content back.
        const fs::path blocked = dir / "blocked";
        fs::create_directories(blocked / "inside");
        FileTransaction tx({a, blocked});
        ASSERT_TRUE(write_file_atomic(a, "a3"));
        ASSERT_TRUE(write_file_atomic(blocked, "x"));
        auto r = tx.commit();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::io);
    }
    EXPECT_EQ(read_file(a), "a2");
    for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// Appended pieces follow one another in a file made on the first one; a link in the file's
// place is refused and the file it points to stays as it was.
TEST(Files, AppendAddsToTheEndAndRefusesALink) {
    TempDir dir;
    const fs::path journal = dir.path() / "journal.draft";
    ASSERT_TRUE(append_file(journal, "{\"a\": 1}\n"));
    ASSERT_TRUE(append_file(journal, "{\"b\": \"é\"}\n"));
    EXPECT_EQ(read_file(journal), "{\"a\": 1}\n{\"b\": \"é\"}\n");

    const fs::path target = dir.path() / "ailleurs.txt";
    ASSERT_TRUE(write_file_atomic(target, "intact"));
    fs::create_symlink(target, dir.path() / "lien.draft");
    auto refused = append_file(dir.path() / "lien.draft", "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::io);
    EXPECT_EQ(read_file(target), "intact");
    EXPECT_FALSE(append_file(dir.path() / "absent" / "journal.draft", "x")) << "the folder must exist";
}

}  // namespace
}  // namespace orbelo
