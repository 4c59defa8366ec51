// The commands and options of a parser as --help shows them, and the words
// of the messages about a mistyped command or option.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "help_docs.h"
#include "parser_view.h"

namespace helpdocs {

bool Visible(const CLI::App *sub) { return !sub->get_group().empty(); }
bool Visible(const CLI::Option *opt) { return !opt->get_group().empty(); }

std::vector<const CLI::App *> Subcommands(const CLI::App &app) {
    std::vector<const CLI::App *> out;
    // The filter that accepts everything matters: without one, CLI11 returns only the subcommands
    // given on the command line, not all that are defined.
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; }))
        if (Visible(sub)) out.push_back(sub);
    return out;
}

std::vector<const CLI::Option *> Options(const CLI::App &app, bool positional) {
    std::vector<const CLI::Option *> out;
    // With positional true an option must have a positional name and no dashed one; with false it
    // is the other way round.
    for (const CLI::Option *opt : app.get_options())
        if (Visible(opt) && opt->get_positional() == positional && opt->nonpositional() != positional)
            out.push_back(opt);
    return out;
}

std::vector<std::string> TypeWords(const CLI::Option *opt) {
    std::vector<std::string> words;
    const std::string type = opt->get_type_name();
    // A type without '|', such as FILE, is a placeholder and not a word to type, so it yields
    // nothing.
    if (type.find('|') == std::string::npos) return words;
    std::string word;
    // The added '|' ends the last word like the others: "on|off" gives on and off. Empty pieces
    // are dropped.
    for (char c : type + "|") {
        if (c != '|') {
            word += c;
            continue;
        }
        if (!word.empty()) words.push_back(word);
        word.clear();
    }
    return words;
}

namespace {

// Edits (insert, delete, replace, swap of neighbours) from a to b.
size_t Distance(const std::string &a, const std::string &b) {
    // d[i][j] is the number of edits between the first i characters of a and the first j of b; the
    // extra row and column stand for the empty prefix.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Swapped neighbours count as one edit and not two, so "wacth" is at distance 1 from
            // "watch". The i > 1 and j > 1 tests keep the i - 2 and j - 2 indexes in range.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::string Closest(const std::string &word, const std::vector<std::string> &candidates) {
    std::string best;
    // One more than the largest limit below, so any candidate within its limit can become the
    // first best. The strict comparison keeps the earlier candidate on a tie.
    size_t best_distance = 3;
    for (const auto &c : candidates) {
        if (c == word) continue;
        // A short word is one edit from too much: only a close one counts.
        const size_t limit = word.size() <= 4 ? 1 : 2;
        size_t d = Distance(word, c);
        // An abbreviation counts as one edit: "wat" is two inserts from "watch", over the limit of
        // 1 for a short word, but still matches. Words under three letters are left out, since
        // they begin too many names.
        if (word.size() >= 3 && c.rfind(word, 0) == 0) d = std::min<size_t>(d, 1);
        if (d <= limit && d < best_distance) {
            best = c;
            best_distance = d;
        }
    }
    return best;
}

std::string DidYouMean(const std::string &word, const std::vector<std::string> &candidates) {
    const std::string close = Closest(word, candidates);
    return close.empty() ? std::string() : "; did you mean '" + close + "'?";
}

std::vector<std::string> OptionNames(const CLI::App &app) {
    std::vector<std::string> names;
    for (const CLI::Option *opt : app.get_options()) {
        // Skips purely positional arguments, which have no dashed name to mistype. Unlike Options,
        // this does not test Visible, so hidden options are listed too.
        if (opt->get_positional() && !opt->nonpositional()) continue;
        for (const auto &l : opt->get_lnames()) names.push_back("--" + l);
        for (const auto &sn : opt->get_snames()) names.push_back("-" + sn);
    }
    return names;
}

std::string PlainParserMessage(const std::string &message) {
    // CLI11's ArgumentMismatch texts: "NAME: At Most N required but
    // received M", "NAME: At least N required but received M".
    for (const char *what : {": At Most ", ": At least "}) {
        const size_t at = message.find(what);
        const size_t but = message.find(" required but received ");
        // Both markers must be there and in this order, or the next wording is tried; a message
        // that fits neither is returned unchanged.
        if (at == std::string::npos || but == std::string::npos || but < at) continue;
        const std::string name = message.substr(0, at);
        // In "VALUES: At Most 4 required but received 5", at is 6 and but is 17; the first marker
        // is 10 long, so one character, "4", is taken from position 16.
        const std::string wanted = message.substr(at + std::strlen(what), but - at - std::strlen(what));
        const std::string given = message.substr(but + std::strlen(" required but received "));
        // Index 5 is the first letter after ": At ", which is 'M' in one marker and 'l' in the
        // other.
        return name + ": " + (what[5] == 'M' ? "at most " : "at least ") + wanted + " values, " + given + " given";
    }
    return message;
}

}  // namespace helpdocs
