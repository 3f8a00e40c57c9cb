// A floor program for the cost of reading mail: the panel's Qt libraries
// alone, or with a MIME library, reading one message's subject and text
// (an encoded word, a quoted-printable Latin-1 body). Prints its RSS in kB
// as main begins and after the message, then what it read. With --exit it
// ends as main begins: what loading the libraries costs.

#include <QByteArray>
#include <QCoreApplication>
#include <QStringDecoder>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(DOVRASK_FLOOR_VMIME)
#include <vmime/vmime.hpp>
#elif defined(DOVRASK_FLOOR_GMIME)
#include <gmime/gmime.h>
#endif

namespace {

long rssKb()
{
    FILE *status = std::fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    while (status && std::fgets(line, sizeof line, status))
        if (std::strncmp(line, "VmRSS:", 6) == 0)
            kb = std::atol(line + 6);
    if (status)
        std::fclose(status);
    return kb;
}

constexpr char kMail[] = "From: Boss <boss@example.org>\r\nTo: panel@example.org\r\n"
                         "Subject: =?ISO-8859-1?Q?device1_on?=\r\nMIME-Version: 1.0\r\n"
                         "Content-Type: text/plain; charset=iso-8859-1\r\n"
                         "Content-Transfer-Encoding: quoted-printable\r\n\r\ndevice1 =F6n=\r\n\r\n";

} // namespace

int main(int argc, char **argv)
{
    const long atLoad = rssKb();
    if (argc > 1 && std::strcmp(argv[1], "--exit") == 0)
        return 0;
    QCoreApplication app(argc, argv);
    QString subject, body;
#if defined(DOVRASK_FLOOR_VMIME)
    const auto message = vmime::make_shared<vmime::message>();
    message->parse(kMail);
    subject = QString::fromStdString(
        message->getHeader()->Subject()->getValue<vmime::text>()->getConvertedText(vmime::charsets::UTF_8));
    const vmime::messageParser parser(message);
    std::string raw, utf8;
    vmime::utility::outputStreamStringAdapter out(raw);
    parser.getTextPartAt(0)->getText()->extract(out);
    vmime::charset::convert(raw, utf8, parser.getTextPartAt(0)->getCharset(), vmime::charset(vmime::charsets::UTF_8));
    body = QString::fromStdString(utf8);
#elif defined(DOVRASK_FLOOR_GMIME)
    g_mime_init();
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(kMail, sizeof kMail - 1);
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage *message = g_mime_parser_construct_message(parser, nullptr);
    subject = QString::fromUtf8(g_mime_message_get_subject(message));
    GMimeDataWrapper *content = g_mime_part_get_content(GMIME_PART(g_mime_message_get_mime_part(message)));
    GMimeStream *decoded = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(content, decoded);
    const GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(decoded));
    body = QStringDecoder("ISO-8859-1")(QByteArray(reinterpret_cast<const char *>(bytes->data), qsizetype(bytes->len)));
    g_object_unref(decoded);
    g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(stream);
#else
    // What is left with no library: the encoded word's and the text's
    // quoted-printable, and the charset through Qt.
    subject = QStringDecoder("ISO-8859-1")(QByteArray("device1_on").replace('_', ' '));
    body = QStringDecoder("ISO-8859-1")(
        QByteArray::fromPercentEncoding(QByteArray("device1 =F6n=\r\n").replace("=\r\n", ""), '='));
#endif
    std::printf("%ld %ld %s|%s\n", atLoad, rssKb(), qPrintable(subject), qPrintable(body.trimmed()));
    return 0;
}
