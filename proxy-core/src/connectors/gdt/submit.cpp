#include "proxy_core/connectors/gdt/submit.hpp"
#include "proxy_core/util/system_error.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "gdt/request.hpp"
#include "proxy_core/connectors/gdt/attachments.hpp"
#include "proxy_core/connectors/gdt/gdt_file.hpp"
#include "proxy_core/connectors/gdt/hidden_work.hpp"
#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/util/path_text.hpp"
#include "proxy_core/util/utf8.hpp"

// How the request files keep their promises:
//
// Where a request goes. The name is read with "/" and "\\" both as separators, since the cloud and
// Windows device software write either; a name with folders ("sub\\A.GDT") lands in that existing
// sub-folder. The folders beneath the export directory are opened without following any link
// (fsutil::Folder::open_beneath): a link on the way is an I/O error (ELOOP), so no name can reach
// outside the export directory.
//
// How a request appears. It is written whole under a hidden temporary name in the target folder,
// flushed, then moved onto its name without replacing anything (fsutil::Folder::create_whole), and
// the folder is flushed. A device polling the folder sees the complete request or none, also on a
// share or FAT medium that refuses hard links and no-replace renames: there the move is a check
// that the name is free and a plain rename, under a lock that every request write and put-back of
// this process into that folder takes, so no two jobs of ours ever both find the name free. The one
// thing it cannot exclude there: a request file that another program creates at the name in the
// instant between the check and the rename would be replaced.
//
// A job's request, exactly once. The engine stores an intent for a job before the job's request
// may appear at the device, and a restart must tell from it and from the folder what happened
// before a kill. So the request of a job (dispatch_request, under submit_exam_order and the
// job's write_gdt_file) is first written whole and flushed under the hidden name
// job_temp_name(job) in the target folder, and the folder is flushed; only then is the intent
// stored (DispatchSteps::store_intent), then the request is moved onto its name as above, then the
// engine books the delivery. What a restart finds for a job still `received`:
//   * intent and hidden request: not moved yet: it is moved into place now (never written anew);
//   * intent, no hidden request: moved into place before (and perhaps taken): nothing is written;
//   * hidden request, no intent: the step ended before the intent was stored and the device never
//     saw it: it is written anew from the job's payload;
//   * neither: written as usual.
// A taken name at the move gives Busy: the intent goes first (DispatchSteps::drop_intent), then
// the hidden request, so a kill between them leaves a hidden request without intent. The hidden
// requests of jobs outlast the start clean-ups (restore_hidden_requests leaves them alone) until
// the engine has decided on their jobs; then clear_request_temps removes those of jobs that are no
// longer waiting for their device. One step at a time handles a job's request in this process;
// a second one meanwhile gets Busy.
//
// Cancel never deletes another job's request. Whether the file at the name is this job's is
// decided by what is known about it:
//   * the process-wide RequestLedger remembers every exam order's request (path -> job id, file
//     identity, size, digest); when the file there is the one last recorded for the path, the
//     recorded job decides;
//   * otherwise (after a restart, or for a ready-made file) the file is this job's when it holds
//     exactly the bytes that this job's payload and the device's settings produce.
// The file is first renamed aside to a hidden name in the same folder (no replace) and compared
// there, where no one else puts a file in its place; then it is deleted, or renamed back when it is
// not this job's. Both are moves of the whole file, as above: the device never finds an empty or
// partial file at the request name, only the request that was there or none for that moment. A
// crash between those steps, or a way back that fails (another request took the name meanwhile),
// leaves it under the hidden name: restore_hidden_requests, called at every start of the
// connector's run for a device (so also at an engine restart inside the running program), puts
// such files back wherever their name is free, and removes temporary files that a crash left
// half-made. Names still in work in this process are claimed (hidden_work.hpp) and left alone.

namespace proxy_core::connectors::gdt {

namespace {

using fsutil::Folder;
using connectors::DavezizorError;

constexpr std::string_view kAsidePrefix = ".velmor-cancel-";
// Random temporary names of requests written without a job (and of every request of older versions).
constexpr std::string_view kTempPrefix = ".velmor-tmp-";
// A job's request made whole before its intent is stored: ".velmor-tmp-job-{job id}".
constexpr std::string_view kJobTempPrefix = ".velmor-tmp-job-";

std::optional<util::Uuid> job_of_temp(std::string_view entry) {
    if (!entry.starts_with(kJobTempPrefix)) return std::nullopt;
    entry.remove_prefix(kJobTempPrefix.size());
    auto id = util::Uuid::parse(entry);
    // Only the form this program writes: another spelling of the id is no name of ours.
    if (!id || id->to_string() != entry) return std::nullopt;
    return id;
}

// The jobs whose request a step of this process is handling right now. A second step for the same
// job (an engine restart inside the running program while the previous run's step still works on
// the blocking pool) must not decide on the job's hidden request meanwhile: it is told Busy and
// tries again once the first is done.
class JobsAtWork {
public:
    class Claim {
    public:
        Claim(JobsAtWork& owner, const util::Uuid& job) : owner_(owner), job_(job) {
            std::lock_guard lock(owner_.mutex_);
            held_ = owner_.jobs_.insert(job_).second;
        }
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim() {
            if (!held_) return;
            std::lock_guard lock(owner_.mutex_);
            owner_.jobs_.erase(job_);
        }
        bool held() const { return held_; }

    private:
        JobsAtWork& owner_;
        util::Uuid job_;
        bool held_ = false;
    };
    bool at_work(const util::Uuid& job) const {
        std::lock_guard lock(mutex_);
        return jobs_.contains(job);
    }

private:
    mutable std::mutex mutex_;
    std::set<util::Uuid> jobs_;
};

JobsAtWork& jobs_at_work() {
    static auto* jobs = new JobsAtWork;  // never destroyed: pool steps may outlive static destruction
    return *jobs;
}

std::array<unsigned char, 32> digest_of(std::string_view bytes) {
    std::array<unsigned char, 32> out{};
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       nullptr, 0);
    return out;
}

DavezizorError io(const fsutil::FsutilError& e) { return DavezizorError::io(e.code()); }

std::string next_hidden_name(std::string_view prefix, std::string_view name) {
    static std::atomic<std::uint64_t> counter{0};
    std::string out = fmt::format("{}{}-{}", prefix, this_process_tag(), counter.fetch_add(1));
    if (!name.empty()) fmt::format_to(std::back_inserter(out), "-{}", name);
    return out;
}

// What a hidden name says: the process that made it and, for a request set aside, its name.
struct HiddenName {
    std::string_view process;
    std::string_view name;
};

std::optional<HiddenName> parse_hidden(std::string_view entry, std::string_view prefix) {
    if (!entry.starts_with(prefix)) return std::nullopt;
    entry.remove_prefix(prefix.size());
    const std::size_t tag_size = this_process_tag().size();
    if (entry.size() <= tag_size || entry[tag_size] != '-') return std::nullopt;
    HiddenName hidden{entry.substr(0, tag_size), {}};
    entry.remove_prefix(tag_size + 1);
    const std::size_t digits = entry.find_first_not_of("0123456789");
    if (digits == 0) return std::nullopt;
    if (digits != std::string_view::npos) {
        if (entry[digits] != '-' || digits + 1 == entry.size()) return std::nullopt;
        hidden.name = entry.substr(digits + 1);
    }
    return hidden;
}

// Where a request lies: the folder beneath the export directory (opened without following a link)
// and the entry's name in it.
struct Place {
    Folder folder;
    std::string name;
};

std::expected<Place, DavezizorError> open_place(const std::filesystem::path& export_dir, std::string_view name) {
    if (auto ok = check_absolute_dir("export_dir", export_dir); !ok) {
        return std::unexpected(DavezizorError::config(std::move(ok.error())));
    }
    if (auto ok = check_request_name(name); !ok) return std::unexpected(DavezizorError::config(std::move(ok.error())));
    std::vector<std::string> components = name_components(name);
    std::string leaf = std::move(components.back());
    components.pop_back();
    auto root = Folder::open(export_dir);
    if (!root) return std::unexpected(io(root.error()));
    auto folder = root->open_beneath(components);
    if (!folder) return std::unexpected(io(folder.error()));
    return Place{std::move(*folder), std::move(leaf)};
}

// A device's export folder briefly gone (a NAS restarting, a mapped drive reconnecting after
// standby, a share dropped) is waited for as a busy device is: the job is tried again at the
// device's retry interval until its own time-out, instead of failing for good while staff must
// order again. A folder that is there but refuses the write still fails the job. A cancel waits the
// same way: a folder it cannot see may still hold the job's request, which is withdrawn once the
// folder is back. One warning an outage (a device PC off overnight would write one a retry), debug
// lines after it.
bool folder_away(const DavezizorError& e) {
    if (e.kind() != DavezizorError::Io) return false;
    switch (util::kind_of(e.code())) {
        case util::SystemErrorKind::NotFound:
        case util::SystemErrorKind::NetworkPathGone:
        case util::SystemErrorKind::TimedOut: return true;
        default: return false;
    }
}

// The export folders of this process whose outage has been warned about.
struct AwayFolders {
    std::mutex mutex;
    std::set<std::filesystem::path> folders;
};
AwayFolders& away_folders() {
    static AwayFolders away;
    return away;
}

std::expected<Place, DavezizorError> open_place_or_wait(const std::filesystem::path& export_dir,
                                                        std::string_view name) {
    auto place = open_place(export_dir, name);
    AwayFolders& away = away_folders();
    const log::Field dir{"dir", util::to_valid_utf8(util::path_to_utf8(export_dir))};
    if (place) {
        bool back = false;
        {
            std::lock_guard lock(away.mutex);
            back = away.folders.erase(export_dir) > 0;
        }
        if (back) VELMOR_LOG_INFO(kLogTarget, "Export-Verzeichnis wieder erreichbar", dir);
        return place;
    }
    // Only the export folder itself: a sub-folder a ready-made file names, missing below a folder
    // that is there, will not come by waiting. A plain name has no sub-folder: asking the folder
    // again would race with its coming back.
    std::error_code ec;
    if (!folder_away(place.error())) return place;
    if (name_components(name).size() > 1 && std::filesystem::is_directory(export_dir, ec)) return place;
    bool first = false;
    {
        std::lock_guard lock(away.mutex);
        first = away.folders.insert(export_dir).second;
    }
    const std::string text =
        fmt::format("Export-Verzeichnis nicht erreichbar, Auftrag wartet: {}", util::system_text(place.error().code()));
    if (first) {
        VELMOR_LOG_WARN(kLogTarget, text, dir);
    } else {
        VELMOR_LOG_DEBUG(kLogTarget, text, dir);
    }
    return std::unexpected(DavezizorError::busy());
}

std::filesystem::path joined(const std::filesystem::path& export_dir, std::string_view name) {
    std::filesystem::path out = export_dir;
    for (const std::string& c : name_components(name)) out /= util::path_from_utf8(c);
    return out;
}

bool matches(const RequestStamp& stamp, const fsutil::FileContent& content) {
    return stamp.id == content.id && stamp.size == content.bytes.size() && stamp.digest == digest_of(content.bytes);
}

// Whether the request set aside under `aside` is the job's.
std::expected<bool, DavezizorError> is_jobs_request(const Folder& folder, const std::string& aside,
                                                    const util::Uuid& job_id,
                                                    const std::optional<RequestLedger::Entry>& recorded,
                                                    const std::optional<std::string>& expected) {
    std::size_t limit = expected ? expected->size() : 0;
    if (recorded) limit = std::max<std::size_t>(limit, recorded->stamp.size);
    auto content = folder.read_regular(aside, limit);
    if (!content) return std::unexpected(io(content.error()));
    if (!*content) return false;
    if (recorded && matches(recorded->stamp, **content)) return recorded->job_id == job_id;
    return expected && (*content)->bytes == *expected;
}

std::expected<CancelOutcome, DavezizorError> cancel_at(const std::filesystem::path& export_dir, std::string_view name,
                                                       const util::Uuid& job_id, RequestLedger& ledger,
                                                       const std::optional<std::string>& expected,
                                                       const CancelSeams& seams) {
    const std::filesystem::path key = joined(export_dir, name);
    auto place = open_place_or_wait(export_dir, name);
    if (!place) {
        const auto& e = place.error();
        // The export folder itself is away: what it holds is not known, so the request is not
        // known to be gone (Busy, asked again later).
        if (e.is_busy()) return std::unexpected(e);
        // No file of ours can lie where no request could be written: a name refused by the
        // guards, a folder missing, a link or a file where a folder should be.
        const bool unreachable = e.kind() == DavezizorError::Config || util::is_not_found(e.code()) ||
                                 util::kind_of(e.code()) == util::SystemErrorKind::NotADirectory ||
                                 util::kind_of(e.code()) == util::SystemErrorKind::LinkLoop;
        if (!unreachable) return std::unexpected(e);
        ledger.forget(key, job_id);
        return CancelOutcome::Absent;
    }
    const Folder& folder = place->folder;
    auto entry = folder.entry(place->name);
    if (!entry) {
        // Gone between opening and looking: as away as a folder that could not be opened.
        DavezizorError e = io(entry.error());
        if (folder_away(e)) return std::unexpected(DavezizorError::busy());
        return std::unexpected(std::move(e));
    }
    if (!*entry) {
        ledger.forget(key, job_id);
        return CancelOutcome::Absent;
    }
    const std::optional<RequestLedger::Entry> recorded = ledger.last_at(key);
    const bool could_be_recorded = recorded && recorded->job_id == job_id && recorded->stamp.size == (*entry)->size;
    const bool could_be_expected = expected && expected->size() == (*entry)->size;
    // A file that cannot be this job's is not even moved.
    if ((*entry)->type != fsutil::EntryInfo::Regular || (!could_be_recorded && !could_be_expected)) {
        return CancelOutcome::NotOurs;
    }

    // Compared under a name no one else uses, so what is deleted is what was compared. The claim
    // keeps the start clean-ups away while this cancel is at work; once it ends, a request it could
    // not put back is theirs.
    const std::string aside = next_hidden_name(kAsidePrefix, place->name);
    const HiddenWork::Claim claim = process_hidden_work().claim(aside);
    if (auto moved = folder.rename_no_replace(place->name, aside); !moved) {
        if (util::is_not_found(moved.error().code())) {
            ledger.forget(key, job_id);
            return CancelOutcome::Absent;
        }
        return std::unexpected(io(moved.error()));
    }
    if (seams.after_set_aside) seams.after_set_aside(folder.path() / util::path_from_utf8(aside));
    auto ours = is_jobs_request(folder, aside, job_id, recorded, expected);
    if (ours && *ours) {
        ledger.forget(key, job_id);
        auto removed = folder.remove(aside);
        if (removed) {
            // Best effort: the name is gone already; a failed flush cannot bring the request back.
            (void)folder.sync();
            return CancelOutcome::Deleted;
        }
        (void)folder.rename_no_replace(aside, place->name);
        return std::unexpected(io(removed.error()));
    }
    if (auto back = folder.rename_no_replace(aside, place->name); !back) {
        // Another request took the name meanwhile; this one stays hidden rather than replace it,
        // and the next start of the device's run (also an engine restart) puts it back once the
        // name is free.
        return std::unexpected(io(back.error()));
    }
    if (!ours) return std::unexpected(std::move(ours.error()));
    return CancelOutcome::NotOurs;
}

// Puts back or clears what a crash left hidden in one folder; counts the requests put back.
std::expected<void, DavezizorError> restore_in(const Folder& folder, std::size_t& restored) {
    auto names = folder.names();
    if (!names) return std::unexpected(io(names.error()));
    const std::size_t before = restored;
    std::optional<DavezizorError> first_error;
    for (const std::string& entry : *names) {
        // A step of this process still at work on it (also one of an engine run that was stopped
        // and is finishing on the pool) decides itself.
        if (process_hidden_work().in_progress(entry)) continue;
        std::expected<void, fsutil::FsutilError> done;
        if (auto aside = parse_hidden(entry, kAsidePrefix)) {
            if (aside->name.empty()) continue;
            // An empty file is never a request to give the device: earlier versions of the
            // program claimed the hidden name with an empty file first on folders without hard
            // links, and a crash could leave that claim (the request still under its name).
            auto info = folder.entry(entry);
            if (info && *info && (*info)->type == fsutil::EntryInfo::Regular && (*info)->size == 0) {
                done = folder.remove(entry);
            } else if (done = folder.rename_no_replace(entry, aside->name); done) {
                ++restored;
            } else if (util::is_exists(done.error().code())) {
                continue;  // the name is taken: the hidden request waits for the next start
            }
        } else if (job_of_temp(entry)) {
            // A job's request waiting for the engine's decision (clear_request_temps).
            continue;
        } else if (parse_hidden(entry, kTempPrefix)) {
            done = folder.remove(entry);
        }
        // Gone since the listing: the step that had it finished meanwhile.
        if (!done && util::is_not_found(done.error().code())) continue;
        if (!done && !first_error) first_error = io(done.error());
    }
    // Best effort, as the renames themselves: a name put back is visible either way.
    if (restored > before) (void)folder.sync();
    if (first_error) return std::unexpected(std::move(*first_error));
    return {};
}

}  // namespace

FileOps system_file_ops() { return fsutil::system_write_ops(); }

const std::string& this_process_tag() {
    static const std::string tag = util::Uuid::new_v4().to_string();
    return tag;
}

std::filesystem::path PreparedRequest::path() const { return joined(export_dir, name); }

std::expected<std::string, DavezizorError> build_exam_request(const records::ExamOrder& order,
                                                              const GdtSettings& settings) {
    ::gdt::parser::GdtRequest request;
    request.patient_number = order.patient.nummer;
    request.surname = order.patient.name;
    request.first_name = order.patient.vorname;
    request.birth_date = order.patient.geburtsdatum;
    request.sex = order.patient.geschlecht;
    request.exam_code = order.untersuchungsart;
    request.receiver_id = settings.gdt_id_geraet;
    request.sender_id = settings.gdt_id_edv;
    request.gdt_version = std::string(::gdt::parser::kGdtVersion);
    request.charset = settings.charset;
    auto bytes = ::gdt::parser::write_request(request);
    if (!bytes) {
        return std::unexpected(
            DavezizorError::config(fmt::format("6302 konnte nicht erzeugt werden: {}", bytes.error().display())));
    }
    return std::move(*bytes);
}

std::expected<PreparedRequest, DavezizorError> prepare_exam_request(const records::ExamOrder& order,
                                                                    const records::DeviceConfig& device) {
    auto settings = parse_settings(device.values);
    if (!settings) return std::unexpected(DavezizorError::config(std::move(settings.error())));
    auto bytes = build_exam_request(order, *settings);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return PreparedRequest{std::move(settings->export_dir), std::move(settings->dateiname), std::move(*bytes)};
}

std::expected<PreparedRequest, DavezizorError> prepare_gdt_file(const records::DeviceConfig& device,
                                                                const records::GdtFile& file) {
    auto export_dir = device.values.find("export_dir");
    if (export_dir == device.values.end() || !export_dir->second.is_string()) {
        return std::unexpected(DavezizorError::config("export_dir fehlt"));
    }
    std::string default_name(kDefaultRequestFileName);
    if (auto it = device.values.find("dateiname"); it != device.values.end() && it->second.is_string()) {
        default_name = it->second.get<std::string>();
    }
    auto decoded = decode_gdt_file(file, default_name);
    if (!decoded) return std::unexpected(DavezizorError::config(std::move(decoded.error())));
    return PreparedRequest{util::path_from_utf8(export_dir->second.get_ref<const std::string&>()),
                           std::move(decoded->name), std::move(decoded->bytes)};
}

namespace {

// Why the request's name is not free: Busy for a request the device has yet to take; a folder at the
// name is none, and the file cannot be created there at all.
DavezizorError taken_at(const Place& place) {
    auto entry = place.folder.entry(place.name);
    if (entry && *entry && (*entry)->type == fsutil::EntryInfo::Directory) {
        return DavezizorError::io(util::errno_code(EISDIR));
    }
    return DavezizorError::busy();
}

bool done(const std::function<bool()>& step) { return !step || step(); }

// Moves the job's hidden request onto its name (see DispatchSteps for the taken name).
std::expected<RequestStamp, DavezizorError> publish_hidden(const Place& place, const std::string& temp,
                                                           const RequestStamp& stamp, const DispatchSteps& steps,
                                                           const FileOps& ops) {
    auto published = place.folder.publish(temp, place.name, ops);
    if (published) return stamp;
    if (util::is_exists(published.error().code())) {
        // Intent first, hidden request second: a kill between them leaves a request without intent,
        // which is written anew; the other order would leave an intent that counts as delivered.
        if (done(steps.drop_intent)) (void)place.folder.remove(temp);
        return std::unexpected(taken_at(place));
    }
    // The hidden request stays while an intent names it: a kill before the job's failure is stored
    // leaves intent and request, and the restart moves it into place.
    if (!steps.store_intent && !steps.intent_stored) (void)place.folder.remove(temp);
    return std::unexpected(io(published.error()));
}

// After a stored intent the folder alone tells whether the device has the request. A folder that
// cannot be asked (a share gone for a moment) tells nothing: the job waits, as for an intent that
// cannot be read, rather than be booked delivered or failed while its request may lie at the
// device. `moving` is the move itself: only a refusal of the way to the folder leaves it open
// whether the move happened; any other refusal left the request where it was.
DavezizorError unless_cannot_tell(const util::Uuid& job_id, const DispatchSteps& steps, DavezizorError error,
                                  bool moving) {
    if (!steps.intent_stored || error.kind() != DavezizorError::Io) return error;
    const util::SystemErrorKind kind = util::kind_of(error.code());
    const bool unreachable = kind == util::SystemErrorKind::NetworkPathGone ||
                             kind == util::SystemErrorKind::TimedOut || kind == util::SystemErrorKind::DeviceIo;
    if (moving && !unreachable) return error;
    VELMOR_LOG_WARN(kLogTarget, fmt::format("Versandstand von Job {} nicht feststellbar, später erneut: {}",
                                            job_id.to_string(), error.display()));
    return DavezizorError::busy();
}

}  // namespace

std::string job_temp_name(const util::Uuid& job_id) { return fmt::format("{}{}", kJobTempPrefix, job_id.to_string()); }

std::expected<std::optional<RequestStamp>, DavezizorError> dispatch_request(const util::Uuid& job_id,
                                                                            const PreparedRequest& request,
                                                                            const DispatchSteps& steps,
                                                                            const FileOps& ops) {
    auto place = open_place_or_wait(request.export_dir, request.name);
    if (!place) return std::unexpected(unless_cannot_tell(job_id, steps, std::move(place.error()), false));
    const JobsAtWork::Claim claim(jobs_at_work(), job_id);
    if (!claim.held()) return std::unexpected(DavezizorError::busy());
    const Folder& folder = place->folder;
    const std::string temp = job_temp_name(job_id);
    auto hidden = folder.entry(temp);
    if (!hidden) return std::unexpected(unless_cannot_tell(job_id, steps, io(hidden.error()), false));
    if (!steps.intent_stored || *hidden) {
        // A request that a cancel set aside and could not put back (its name was taken), or that a
        // kill left aside, came before this one: it goes back first, or it would wait for the next
        // start of the device's run. Best effort, as at that start.
        std::size_t restored = 0;
        (void)restore_in(folder, restored);
    }
    if (steps.intent_stored) {
        // Moved into place before (and perhaps taken by the device already): never written again.
        if (!*hidden) return std::optional<RequestStamp>{};
        auto content = folder.read_regular(temp, (*hidden)->size);
        if (!content) return std::unexpected(unless_cannot_tell(job_id, steps, io(content.error()), false));
        if (!*content) return std::unexpected(DavezizorError::io(util::errno_code(EINVAL)));
        const RequestStamp stamp{(*content)->id, (*content)->bytes.size(), digest_of((*content)->bytes)};
        auto published = publish_hidden(*place, temp, stamp, steps, ops);
        if (!published) return std::unexpected(unless_cannot_tell(job_id, steps, std::move(published.error()), true));
        return std::optional<RequestStamp>{*published};
    }
    // A busy device is asked again and again; its answer needs no hidden file. The move below still
    // decides when the name is taken in between.
    auto present = folder.entry(place->name);
    if (!present) return std::unexpected(io(present.error()));
    if (*present) return std::unexpected(taken_at(*place));
    // Left by a step that ended before its intent was stored: the device never saw it.
    if (*hidden) {
        if (auto removed = folder.remove(temp); !removed) return std::unexpected(io(removed.error()));
    }
    auto made = folder.write_whole(temp, request.bytes, ops);
    if (!made) return std::unexpected(io(made.error()));
    if (!done(steps.store_intent)) {
        (void)folder.remove(temp);
        return std::unexpected(DavezizorError::busy());
    }
    const RequestStamp stamp{*made, request.bytes.size(), digest_of(request.bytes)};
    auto published = publish_hidden(*place, temp, stamp, steps, ops);
    if (!published) return std::unexpected(std::move(published.error()));
    return std::optional<RequestStamp>{*published};
}

std::expected<std::size_t, DavezizorError> clear_request_temps(const GdtSettings& settings,
                                                               const std::function<bool(const util::Uuid&)>& decided) {
    std::size_t removed = 0;
    std::optional<DavezizorError> first_error;
    auto clear_in = [&](const Folder& folder) {
        auto names = folder.names();
        if (!names) {
            if (!first_error) first_error = io(names.error());
            return;
        }
        for (const std::string& entry : *names) {
            const auto job = job_of_temp(entry);
            if (!job || jobs_at_work().at_work(*job) || !decided(*job)) continue;
            if (auto gone = folder.remove(entry)) {
                ++removed;
            } else if (!util::is_not_found(gone.error().code()) && !first_error) {
                first_error = io(gone.error());
            }
        }
    };
    auto root = Folder::open(settings.export_dir);
    if (!root) return std::unexpected(io(root.error()));
    clear_in(*root);
    if (check_request_name(settings.dateiname)) {
        std::vector<std::string> components = name_components(settings.dateiname);
        components.pop_back();
        if (!components.empty()) {
            if (auto folder = root->open_beneath(components)) {
                clear_in(*folder);
            } else if (!util::is_not_found(folder.error().code()) && !first_error) {
                first_error = io(folder.error());
            }
        }
    }
    if (first_error) return std::unexpected(std::move(*first_error));
    return removed;
}

std::expected<RequestStamp, DavezizorError> create_request_file(const PreparedRequest& request, const FileOps& ops) {
    auto place = open_place_or_wait(request.export_dir, request.name);
    if (!place) return std::unexpected(std::move(place.error()));
    auto taken = [&]() -> DavezizorError { return taken_at(*place); };
    // A busy device is asked again and again; its answer needs no temporary file. The link below
    // still decides when the name is taken in between.
    auto present = place->folder.entry(place->name);
    if (!present) return std::unexpected(io(present.error()));
    if (*present) return std::unexpected(taken());
    const std::string temp = next_hidden_name(kTempPrefix, {});
    const HiddenWork::Claim claim = process_hidden_work().claim(temp);
    auto created = place->folder.create_whole(place->name, temp, request.bytes, ops);
    if (!created) {
        if (util::is_exists(created.error().code())) return std::unexpected(taken());
        return std::unexpected(io(created.error()));
    }
    return RequestStamp{*created, request.bytes.size(), digest_of(request.bytes)};
}

void RequestLedger::record(const std::filesystem::path& target, const util::Uuid& job_id, const RequestStamp& stamp) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(target, Entry{job_id, stamp});
}

std::optional<RequestLedger::Entry> RequestLedger::last_at(const std::filesystem::path& target) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(target);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::optional<RequestStamp> RequestLedger::written_by(const std::filesystem::path& target,
                                                      const util::Uuid& job_id) const {
    auto entry = last_at(target);
    if (!entry || entry->job_id != job_id) return std::nullopt;
    return entry->stamp;
}

void RequestLedger::forget(const std::filesystem::path& target, const util::Uuid& job_id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(target);
    if (it != entries_.end() && it->second.job_id == job_id) entries_.erase(it);
}

RequestLedger& process_request_ledger() {
    static RequestLedger ledger;
    return ledger;
}

std::expected<std::filesystem::path, DavezizorError> submit_exam_order(const util::Uuid& job_id,
                                                                       const records::ExamOrder& order,
                                                                       const records::DeviceConfig& device,
                                                                       RequestLedger& ledger, const FileOps& ops) {
    return submit_exam_order(job_id, order, device, ledger, DispatchSteps{}, ops);
}

std::expected<std::filesystem::path, DavezizorError> submit_exam_order(const util::Uuid& job_id,
                                                                       const records::ExamOrder& order,
                                                                       const records::DeviceConfig& device,
                                                                       RequestLedger& ledger,
                                                                       const DispatchSteps& steps, const FileOps& ops) {
    auto request = prepare_exam_request(order, device);
    if (!request) return std::unexpected(std::move(request.error()));
    auto stamp = dispatch_request(job_id, *request, steps, ops);
    if (!stamp) return std::unexpected(std::move(stamp.error()));
    std::filesystem::path target = request->path();
    // A request moved into place by an earlier run is not known here; the payload still tells it.
    if (*stamp) ledger.record(target, job_id, **stamp);
    return target;
}

std::expected<void, DavezizorError> write_gdt_file(const records::DeviceConfig& device, const records::GdtFile& file) {
    return write_gdt_file(device, file, system_file_ops());
}

std::expected<void, DavezizorError> write_gdt_file(const records::DeviceConfig& device, const records::GdtFile& file,
                                                   const FileOps& ops) {
    auto request = prepare_gdt_file(device, file);
    if (!request) return std::unexpected(std::move(request.error()));
    auto stamp = create_request_file(*request, ops);
    if (!stamp) return std::unexpected(std::move(stamp.error()));
    return {};
}

std::expected<void, DavezizorError> write_gdt_file(const util::Uuid& job_id, const records::DeviceConfig& device,
                                                   const records::GdtFile& file, const DispatchSteps& steps,
                                                   const FileOps& ops) {
    auto request = prepare_gdt_file(device, file);
    if (!request) return std::unexpected(std::move(request.error()));
    auto stamp = dispatch_request(job_id, *request, steps, ops);
    if (!stamp) return std::unexpected(std::move(stamp.error()));
    return {};
}

std::expected<CancelOutcome, DavezizorError> cancel_request(const util::Uuid& job_id,
                                                            const std::optional<records::JobPayload>& payload,
                                                            const records::DeviceConfig& device, RequestLedger& ledger,
                                                            const CancelSeams& seams) {
    auto settings = parse_settings(device.values);
    if (!settings) return std::unexpected(DavezizorError::config(std::move(settings.error())));
    // Where this job's request would lie and what it would hold; a payload that cannot be written
    // leaves only the ledger to decide, at dateiname.
    std::optional<std::expected<PreparedRequest, DavezizorError>> request;
    if (payload) {
        if (const auto* order = std::get_if<records::ExamOrder>(&*payload)) {
            request = prepare_exam_request(*order, device);
        } else if (const auto* file = std::get_if<records::GdtFileOrder>(&*payload)) {
            request = prepare_gdt_file(device, file->file);
        }
    }
    if (request && *request) {
        PreparedRequest& r = **request;
        return cancel_at(r.export_dir, r.name, job_id, ledger, std::move(r.bytes), seams);
    }
    return cancel_at(settings->export_dir, settings->dateiname, job_id, ledger, std::nullopt, seams);
}

std::expected<std::size_t, DavezizorError> restore_hidden_requests(const GdtSettings& settings) {
    std::size_t restored = 0;
    std::optional<DavezizorError> first_error;
    auto note = [&](std::expected<void, DavezizorError> done) {
        if (!done && !first_error) first_error = std::move(done.error());
    };
    auto root = Folder::open(settings.export_dir);
    if (!root) return std::unexpected(io(root.error()));
    note(restore_in(*root, restored));
    if (check_request_name(settings.dateiname)) {
        std::vector<std::string> components = name_components(settings.dateiname);
        components.pop_back();
        if (!components.empty()) {
            auto folder = root->open_beneath(components);
            if (folder) {
                note(restore_in(*folder, restored));
            } else if (!util::is_not_found(folder.error().code())) {
                note(std::unexpected(io(folder.error())));
            }
        }
    }
    if (first_error) return std::unexpected(std::move(*first_error));
    return restored;
}

std::expected<bool, DavezizorError> remove_job_temp(const util::Uuid& job_id, const PreparedRequest& request) {
    auto place = open_place(request.export_dir, request.name);
    if (!place) return std::unexpected(std::move(place.error()));
    // A step of this process on the job decides on its hidden request itself.
    if (jobs_at_work().at_work(job_id)) return false;
    auto removed = place->folder.remove(job_temp_name(job_id));
    if (removed) return true;
    if (util::is_not_found(removed.error().code())) return false;
    return std::unexpected(io(removed.error()));
}

}  // namespace proxy_core::connectors::gdt
