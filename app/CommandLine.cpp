/*
 * Fills a CommandLine in one left-to-right pass in which each argument is tested as a switch and
 * the next one is only peeked at. Numbers go through ParseLeadingInt, which cannot fail and gives
 * 0 for text without digits.
 */
#include "app/CommandLine.h"

#include <climits>

int ParseLeadingInt(const QString& text) {
    int i = 0;
    const int n = text.size();
    while (i < n && (text[i] == u' ' || text[i] == u'\t')) {
        ++i;
    }
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    long long value = 0;
    for (; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = value * 10 + (text[i].unicode() - u'0');
        // Holds the value at 2147483648, one more than INT_MAX, so that long input cannot
        // overflow. Negated, that is exactly INT_MIN; unsigned, it is clamped to INT_MAX below.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            value = static_cast<long long>(INT_MAX) + 1;  // saturate, keep reading digits
        }
    }
    if (negative) {
        value = -value;
    }
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

CommandLine ParseCommandLine(const QStringList& args) {
    CommandLine cl;
    if (args.isEmpty()) {
        return cl;
    }
    cl.hasItem = true;
    if (args.size() == 1) {
        cl.path = args[0];
        cl.path.remove(u'"');
        return cl;
    }
    const int n = static_cast<int>(args.size());
    for (int i = 0; i < n; ++i) {
        const QString& a = args[i];
        if (a == u"-showseekbar") {
            cl.showSeekBar = true;
            continue;
        }
        // A switch that takes a value: without an argument after it there is nothing to read.
        if (i + 1 >= n) {
            continue;
        }
        // The index does not move past the value, so the value is tested as a switch on the next
        // turn.
        const QString& value = args[i + 1];
        if (a == u"-offset") {
            cl.startOffset = ParseLeadingInt(value);
        } else if (a == u"-cameraname") {
            cl.cameraName = value;
        } else if (a == u"-sub") {
            cl.subPath = value;
        } else if (a == u"-gps") {
            cl.gpsPath = value;
        } else if (a == u"-metadata") {
            cl.metadataPath = value;
        }
    }
    // Taken even if a switch has used it as its value: "-offset 5" gives offset 5 and path "5".
    cl.path = args.last();
    return cl;
}
