// Who is let in (see serving.h): --allow, --host-share, the UDP greetings
// half done and their rate, and the summary of those turned away.
//
// Every refusal costs the server a few comparisons and, now and then, a
// line: a peer that tries again and again, or many peers at once, neither
// fill the log nor hold anything of the server's but a bounded count.

#include "server/serving.h"

#include <algorithm>

// Hosts counted apart per cause; any more count together as "more hosts".
constexpr std::size_t COUNTED_HOSTS = 64;
// Hosts a summary line names, the most refused first.
constexpr std::size_t NAMED_HOSTS = 3;
// UDP: first greetings remembered at once; a viewer's second comes within a
// round trip, so only a flood of forged ones pushes a real one out.
constexpr std::size_t HALF_GREETINGS = 256;
// UDP: greetings a host may send in a second. A viewer sends two when it
// starts; a few viewers on one machine, starting together, stay under it.
constexpr int GREETINGS_PER_SECOND = 8;
// UDP: hosts whose greeting rate is kept; past it the stalest is forgotten.
constexpr std::size_t RATED_HOSTS = 1024;
// TCP: hosts barred at once; past it the one barred first goes free.
constexpr std::size_t BARRED_HOSTS = 256;

// The address everything on this machine, an SSH tunnel's end included,
// comes from: its viewers are many people, not one host.
constexpr std::uint32_t TUNNEL_HOST = 0x7f000001;  // 127.0.0.1

// What a summary line says of each cause.
static const char *const CAUSE_NAMES[REFUSAL_CAUSES] = {
    "not in --allow",
    "--max-viewers served already",
    "their host's --host-share served already",
    "sent bytes, which a viewer never does",
    "greeted more often than a viewer does",
};

// ---------------------------------------------------------------------------
// The summary

void refuse(serving &s, refusal_cause cause, const sockaddr_in &peer, const std::string &said)
{
    const steady::time_point now = steady::now();
    if (s.refusals.summary_due == steady::time_point::max()) {
        notice(s.shown, "viewer " + address_text(peer) + " " + said);
        s.refusals.summary_due = now + milliseconds(REFUSAL_INTERVAL_MS);
        return;
    }
    s.refusals.refused[cause]++;
    std::vector<refusal_log::count> &hosts = s.refusals.hosts[cause];
    const std::uint32_t host = host_of(peer);
    for (refusal_log::count &counted : hosts)
        if (counted.host == host) {
            counted.refused++;
            return;
        }
    if (hosts.size() < COUNTED_HOSTS)
        hosts.push_back({host, 1});
}

// "127.0.0.2 ×5000, 10.0.0.7 ×3, 2 more hosts ×12"
static std::string hosts_text(std::vector<refusal_log::count> hosts, long long refused)
{
    std::sort(hosts.begin(), hosts.end(),
              [](const refusal_log::count &a, const refusal_log::count &b) { return a.refused > b.refused; });
    std::string text;
    long long named = 0;
    for (std::size_t i = 0; i < hosts.size() && i < NAMED_HOSTS; i++) {
        text += (i ? ", " : "") + host_text(hosts[i].host) + " x" + std::to_string(hosts[i].refused);
        named += hosts[i].refused;
    }
    if (refused > named)
        text += ", more hosts x" + std::to_string(refused - named);
    return text;
}

void summarise_refusals(serving &s, steady::time_point now, bool force)
{
    refusal_log &log = s.refusals;
    if (!force && now < log.summary_due)
        return;
    bool any = false;
    for (int cause = 0; cause < REFUSAL_CAUSES; cause++) {
        if (log.refused[cause] == 0)
            continue;
        any = true;
        notice(s.shown, "refused in the last " + std::to_string(REFUSAL_INTERVAL_MS / 1000) + " s, " +
                            CAUSE_NAMES[cause] + ": " + std::to_string(log.refused[cause]) + " (" +
                            hosts_text(log.hosts[cause], log.refused[cause]) + ")");
        log.refused[cause] = 0;
        log.hosts[cause].clear();
    }
    // While refusals go on they are told together; after a quiet interval
    // the next is told at once.
    log.summary_due = any ? now + milliseconds(REFUSAL_INTERVAL_MS) : steady::time_point::max();
}

// ---------------------------------------------------------------------------
// Admission

static std::string viewers_text(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " viewer" : " viewers");
}

bool may_serve(serving &s, const sockaddr_in &peer)
{
    const std::uint32_t host = host_of(peer);
    if (!address_allowed(*s.options, host)) {
        refuse(s, REFUSED_NOT_ALLOWED, peer, "refused: not in --allow");
        return false;
    }
    const steady::time_point now = steady::now();
    for (const barred_host &barred : s.barred)
        if (barred.host == host && now < barred.until) {
            refuse(s, REFUSED_SENT_BYTES, peer, "refused: it sent bytes less than 10 s ago");
            return false;
        }
    if (s.viewers.size() >= static_cast<std::size_t>(s.options->max_viewers)) {
        refuse(s, REFUSED_FULL, peer, "refused: " + viewers_text(s.viewers.size()) + " already");
        return false;
    }
    if (host == TUNNEL_HOST)
        return true;
    int from_host = 0;
    for (const auto &viewer : s.viewers)
        if (host_of(viewer->address) == host)
            from_host++;
    if (from_host >= viewers_per_host(*s.options)) {
        refuse(s, REFUSED_HOST_SHARE, peer,
               "refused: " + viewers_text(static_cast<std::size_t>(from_host)) + " from " + host_text(host) +
                   " already (--host-share " + std::to_string(s.options->host_share) + ")");
        return false;
    }
    return true;
}

void bar_host(serving &s, const sockaddr_in &peer, steady::time_point now)
{
    const std::uint32_t host = host_of(peer);
    if (host == TUNNEL_HOST)
        return;
    std::vector<barred_host> &barred = s.barred;
    barred.erase(std::remove_if(barred.begin(), barred.end(),
                                [&](const barred_host &b) { return b.host == host || now >= b.until; }),
                 barred.end());
    if (barred.size() >= BARRED_HOSTS)
        barred.erase(barred.begin());
    barred.push_back({host, now + milliseconds(REFUSAL_INTERVAL_MS)});
}

// ---------------------------------------------------------------------------
// UDP greetings

bool greeting_within_rate(serving &s, const sockaddr_in &from, steady::time_point now)
{
    const std::uint32_t host = host_of(from);
    // Many viewers start together on this machine (the kernel drops a
    // 127.0.0.1 source that comes from outside it).
    if (host == TUNNEL_HOST)
        return true;
    std::vector<greeting_rate> &rates = s.greeting_rates;
    greeting_rate *entry = nullptr;
    for (greeting_rate &rate : rates)
        if (rate.host == host)
            entry = &rate;
    if (!entry && rates.size() < RATED_HOSTS) {
        rates.push_back({host, now, 0});
        entry = &rates.back();
    }
    if (!entry) {
        entry = &*std::min_element(rates.begin(), rates.end(), [](const greeting_rate &a, const greeting_rate &b) {
            return a.since < b.since;
        });
        *entry = {host, now, 0};
    }
    if (now - entry->since >= std::chrono::seconds(1)) {
        entry->since = now;
        entry->greetings = 0;
    }
    if (entry->greetings >= GREETINGS_PER_SECOND) {
        refuse(s, REFUSED_RATE, from, "refused: greets more often than a viewer does");
        return false;
    }
    entry->greetings++;
    return true;
}

bool take_half_greeting(serving &s, const sockaddr_in &peer, steady::time_point now)
{
    std::vector<half_greeting> &waiting = s.half_greeted;
    // Oldest first: the stale ones are at the front.
    std::size_t stale = 0;
    while (stale < waiting.size() && now - waiting[stale].at > milliseconds(GREETING_WAIT_MS))
        stale++;
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(stale));
    for (std::size_t i = 0; i < waiting.size(); i++)
        if (same_address(waiting[i].from, peer)) {
            waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    return false;
}

void keep_half_greeting(serving &s, const sockaddr_in &peer, steady::time_point now)
{
    if (s.half_greeted.size() >= HALF_GREETINGS)
        s.half_greeted.erase(s.half_greeted.begin());
    s.half_greeted.push_back({peer, now});
}
