include_guard(GLOBAL)

# Days since 1970-01-01 of a date of the proleptic Gregorian calendar
# (Howard Hinnant's days_from_civil), for the weekday a Debian date names.
function(encwire_days_from_civil year month day out)
    if(month LESS_EQUAL 2)
        math(EXPR year "${year} - 1")
    endif()
    math(EXPR era "${year} / 400")
    math(EXPR year_of_era "${year} - ${era} * 400")
    math(EXPR shifted_month "(${month} + 9) % 12")
    math(EXPR day_of_year "(153 * ${shifted_month} + 2) / 5 + ${day} - 1")
    math(EXPR day_of_era
        "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
    math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
    set(${out} ${days} PARENT_SCOPE)
endfunction()

# "Wed, 16 Dec 2026 12:00:00 +0000" from "2026-12-16": a release is dated
# at noon UTC of its day.
function(encwire_debian_date iso out)
    if(NOT iso MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
        message(FATAL_ERROR "DebianChangelog: ${iso} is no date (YYYY-MM-DD)")
    endif()
    set(year ${CMAKE_MATCH_1})
    set(month_text ${CMAKE_MATCH_2})
    set(day_text ${CMAKE_MATCH_3})
    string(REGEX REPLACE "^0" "" month "${month_text}")
    string(REGEX REPLACE "^0" "" day "${day_text}")
    if(month LESS 1 OR month GREATER 12 OR day LESS 1 OR day GREATER 31)
        message(FATAL_ERROR "DebianChangelog: ${iso} is no date")
    endif()
    encwire_days_from_civil(${year} ${month} ${day} days)
    math(EXPR weekday "(${days} + 4) % 7")  # 1970-01-01 was a Thursday
    set(weekdays Sun Mon Tue Wed Thu Fri Sat)
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    list(GET weekdays ${weekday} weekday_name)
    math(EXPR month_index "${month} - 1")
    list(GET months ${month_index} month_name)
    set(${out} "${weekday_name}, ${day_text} ${month_name} ${year} 12:00:00 +0000"
        PARENT_SCOPE)
endfunction()

# Writes the Debian changelog of <package> from CHANGELOG.md: an entry per
# release section ("## x.y.z - YYYY-MM-DD", or "## x.y.z - unreleased" for
# the newest, which is dated now or at SOURCE_DATE_EPOCH and goes to
# UNRELEASED), its "### Added" parts and their "- " items (continued on
# lines indented by two) as Debian's bullets. Anything else in a section is
# refused, as is a line that would be longer than Debian's 80 columns.
#   encwire_debian_changelog(MARKDOWN <CHANGELOG.md> OUTPUT <file> PACKAGE <name>
#       REVISION <debian revision> MAINTAINER "<name> <address>" [VERSION <x.y.z>])
# VERSION, when given, must be the newest section's.
function(encwire_debian_changelog)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "MARKDOWN;OUTPUT;PACKAGE;REVISION;MAINTAINER;VERSION"
        "")
    # One list item a line: the characters CMake's lists treat specially
    # stand in for themselves until each line is written.
    file(READ "${arg_MARKDOWN}" markdown)
    string(REPLACE ";" "<semicolon>" markdown "${markdown}")
    string(REPLACE "[" "<open>" markdown "${markdown}")
    string(REPLACE "]" "<close>" markdown "${markdown}")
    string(REPLACE "\n" ";" lines "${markdown}")
    set(text "")
    set(entry_open OFF)
    set(entries 0)
    set(number 0)
    foreach(line IN LISTS lines)
        math(EXPR number "${number} + 1")
        set(where "${arg_MARKDOWN}:${number}")
        if(line MATCHES "^## ([0-9]+\\.[0-9]+\\.[0-9]+) - (.+)$")
            set(version "${CMAKE_MATCH_1}")
            set(date "${CMAKE_MATCH_2}")
            if(entry_open)
                string(APPEND text "\n -- ${arg_MAINTAINER}  ${trailer_date}\n\n")
            endif()
            if(entries EQUAL 0 AND arg_VERSION AND NOT version STREQUAL arg_VERSION)
                message(FATAL_ERROR "DebianChangelog: the newest section of ${arg_MARKDOWN} is "
                    "${version}, the version ${arg_VERSION}")
            endif()
            if(date STREQUAL "unreleased")
                if(entries GREATER 0)
                    message(FATAL_ERROR "${where}: only the newest release can be unreleased")
                endif()
                set(distribution UNRELEASED)
                string(TIMESTAMP trailer_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
            else()
                set(distribution unstable)
                encwire_debian_date("${date}" trailer_date)
            endif()
            string(APPEND text "${arg_PACKAGE} (${version}-${arg_REVISION}) ${distribution}; "
                "urgency=medium\n\n")
            set(entry_open ON)
            math(EXPR entries "${entries} + 1")
            continue()
        endif()
        if(NOT entry_open)
            continue()  # the file's own heading and introduction
        endif()
        if(line MATCHES "^### (.+)$")
            set(debian_line "  * ${CMAKE_MATCH_1}:")
        elseif(line MATCHES "^- (.+)$")
            set(debian_line "    - ${CMAKE_MATCH_1}")
        elseif(line MATCHES "^  ([^ ].*)$")
            set(debian_line "      ${CMAKE_MATCH_1}")
        elseif(line STREQUAL "")
            continue()
        else()
            message(FATAL_ERROR "${where}: a release's section holds \"### Part\" headings and "
                "\"- \" items (continued on lines indented by two), not: ${line}")
        endif()
        string(REPLACE "<semicolon>" ";" debian_line "${debian_line}")
        string(REPLACE "<open>" "[" debian_line "${debian_line}")
        string(REPLACE "<close>" "]" debian_line "${debian_line}")
        string(LENGTH "${debian_line}" length)
        if(length GREATER 80)
            message(FATAL_ERROR "${where}: ${length} characters in Debian's changelog, "
                "more than its 80 (items fit in 74 columns)")
        endif()
        string(APPEND text "${debian_line}\n")
    endforeach()
    if(NOT entry_open)
        message(FATAL_ERROR "DebianChangelog: ${arg_MARKDOWN} has no release section "
            "(## x.y.z - YYYY-MM-DD)")
    endif()
    string(APPEND text "\n -- ${arg_MAINTAINER}  ${trailer_date}\n")
    file(WRITE "${arg_OUTPUT}" "${text}")
endfunction()
