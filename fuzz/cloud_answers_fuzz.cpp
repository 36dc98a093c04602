// The cloud's answers from any bytes, each input read as every answer the program takes: `me`,
// `hello` and the job list, the customer search and lookup, the device authorisation, the token and
// token-error answers, and the upload's acknowledgement. Held to their contracts: a text that is
// not JSON as the reader takes it fails every strict reader (the acknowledgement is read leniently
// and may still be read); a skipped file always has a name; what the program stores from an answer
// (a job's payload, the token set, the account's identity) reads back from its stored form
// unchanged (an invalid payload as invalid); and a ready-made GDT file in a job is taken only with
// its declared size and a safe name. A breach ends the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proxy_core/connectors/gdt/gdt_file.hpp"
#include "proxy_core/json/reader.hpp"
#include "proxy_core/records/cloud.hpp"
#include "proxy_core/records/config.hpp"
#include "proxy_core/records/customer.hpp"
#include "proxy_core/records/job.hpp"
#include "proxy_core/records/token.hpp"
#include "proxy_core/upload/upload.hpp"

namespace {

namespace records = proxy_core::records;
namespace gdt_files = proxy_core::connectors::gdt;

// A moment near the end of the signed range, so that a large expires_in meets the saturation.
constexpr std::int64_t kNow = (std::int64_t{1} << 62) + 12345;

[[noreturn]] void breach(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The account as stored after the answer, read back from the configuration file's text.
void stored_identity_reads_back(const records::TenantRecord& record) {
    records::ConfigFile config = records::starting_config();
    config.tenants.push_back(record);
    const auto read = records::parse_config_file(records::write_config_file(config));
    if (!read || *read != config) breach("an account merged from an answer does not read back as stored");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // In a buffer of its own exact size, so that a read beyond the text shows.
    const std::vector<char> bytes(data, data + size);
    const std::string_view body(bytes.data(), bytes.size());
    const bool refused = proxy_core::json::detail::lexer_check(body).has_value();

    const auto me = records::parse_me_envelope(body);
    const auto hello = records::parse_hello_envelope(body);
    const auto jobs = records::parse_job_list_envelope(body);
    const auto search = records::parse_customer_search_envelope(body);
    const auto lookup = records::parse_customer_lookup_envelope(body);
    const auto authorization = records::parse_device_authorization(body);
    const auto token = records::parse_token_response(body);
    const auto token_error = records::parse_token_error_response(body);
    const auto skipped = proxy_core::upload::parse_upload_answer(body);

    if (refused && (me || hello || jobs || search || lookup || authorization || token || token_error))
        breach("a strict reader takes a text the JSON check refuses");
    for (const auto& file : skipped) {
        if (file.file.empty()) breach("a skipped file without a name");
    }

    if (jobs) {
        for (const auto& job : jobs->data.jobs) {
            const auto stored = records::parse_job_payload(records::write_job_payload(job.payload));
            const bool same = std::holds_alternative<records::Invalid>(job.payload)
                                  ? stored && std::holds_alternative<records::Invalid>(*stored)
                                  : stored && *stored == job.payload;
            if (!same) breach("a job's payload does not read back as stored");
            // A ready-made file is written only as its decoded bytes, under a name inside the folder.
            if (const auto* order = std::get_if<records::GdtFileOrder>(&job.payload)) {
                const auto file = gdt_files::decode_gdt_file(order->file, "auftrag.gdt");
                if (file &&
                    (file->bytes.size() != order->file.byte_size || !gdt_files::is_safe_relative_name(file->name)))
                    breach("a ready-made file taken with another size or an unsafe name");
            }
        }
    }
    if (token) {
        const records::TokenSet tokens = records::token_set_from_response(*token, kNow, "vorher");
        const auto read = records::parse_token_set(records::write_token_set(tokens));
        if (!read || *read != tokens) breach("a token set from an answer does not read back as stored");
    }
    records::TenantRecord account;
    account.tenant_id = "praxis";
    if (me) {
        records::merge_me_response(account, me->data, kNow);
        stored_identity_reads_back(account);
    }
    if (hello) {
        records::merge_identity(account, hello->data.identity, kNow);
        stored_identity_reads_back(account);
    }
    return 0;
}
