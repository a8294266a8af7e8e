#include "service/serviceaddress.h"

#include <QtTest>

using service::AddressProblem;

Q_DECLARE_METATYPE(service::AddressProblem)

class TestServiceAddress : public QObject
{
    Q_OBJECT

private slots:
    void normalise_data();
    void normalise();
    void problemTexts();
};

void TestServiceAddress::normalise_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("url");
    QTest::addColumn<AddressProblem>("problem");
    QTest::addColumn<bool>("consent");
    const auto ok = AddressProblem::None;

    QTest::newRow("bare name") << "push.example.org"
                               << "https://push.example.org" << ok << false;
    QTest::newRow("https with slash") << "https://push.example.org/"
                                      << "https://push.example.org" << ok << false;
    QTest::newRow("capitals, blanks around") << "  HTTPS://Push.Example.ORG  "
                                             << "https://push.example.org" << ok << false;
    QTest::newRow("default port dropped") << "https://push.example.org:443"
                                          << "https://push.example.org" << ok << false;
    QTest::newRow("path prefix kept") << "push.example.org/tapvela/"
                                      << "https://push.example.org/tapvela" << ok << false;
    QTest::newRow("private address, no scheme") << "192.168.1.20:48080"
                                                << "https://192.168.1.20:48080" << ok << false;
    QTest::newRow("loopback, no scheme") << "127.0.0.1:48080"
                                         << "http://127.0.0.1:48080" << ok << false;
    QTest::newRow("localhost, no scheme") << "localhost:48080"
                                          << "http://localhost:48080" << ok << false;
    QTest::newRow("loopback http") << "http://127.0.0.1:48080"
                                   << "http://127.0.0.1:48080" << ok << false;
    QTest::newRow("IPv6 loopback") << "[::1]:48080"
                                   << "http://[::1]:48080" << ok << false;

    // Plain http leaves the computer: only to a private network, and only after the warning.
    QTest::newRow("http 192.168/16") << "http://192.168.1.20:48080"
                                     << "http://192.168.1.20:48080" << ok << true;
    QTest::newRow("http 10/8") << "http://10.1.2.3"
                               << "http://10.1.2.3" << ok << true;
    QTest::newRow("http 172.31 (in 172.16/12)") << "http://172.31.255.1:8080"
                                                << "http://172.31.255.1:8080" << ok << true;
    QTest::newRow("http fc00::/7") << "http://[fd12::5]:48080"
                                   << "http://[fd12::5]:48080" << ok << true;
    QTest::newRow("http fe80::/10") << "http://[fe80::1]"
                                    << "http://[fe80::1]" << ok << true;
    QTest::newRow("http .local") << "http://nas.local:48080"
                                 << "http://nas.local:48080" << ok << true;
    QTest::newRow("http mapped IPv4") << "http://[::ffff:192.168.1.2]"
                                      << "http://[::ffff:192.168.1.2]" << ok << true;

    QTest::newRow("http public name") << "http://push.example.org" << QString() << AddressProblem::PlainHttpToPublic
                                      << false;
    QTest::newRow("http public address") << "http://8.8.8.8:48080" << QString() << AddressProblem::PlainHttpToPublic
                                         << false;
    QTest::newRow("http 172.32 (outside 172.16/12)")
        << "http://172.32.0.1" << QString() << AddressProblem::PlainHttpToPublic << false;
    QTest::newRow("http name that only starts private")
        << "http://192.168.1.20.example.org" << QString() << AddressProblem::PlainHttpToPublic << false;

    QTest::newRow("empty") << "" << QString() << AddressProblem::Empty << false;
    QTest::newRow("only blanks") << "   " << QString() << AddressProblem::Empty << false;
    QTest::newRow("space inside") << "push example.org" << QString() << AddressProblem::Spaces << false;
    QTest::newRow("tab inside") << "push.\texample.org" << QString() << AddressProblem::Spaces << false;
    QTest::newRow("user and password") << "https://alice:secret@push.example.org" << QString()
                                       << AddressProblem::UserInfo << false;
    QTest::newRow("user, no scheme") << "alice@push.example.org" << QString() << AddressProblem::UserInfo << false;
    QTest::newRow("ftp") << "ftp://push.example.org" << QString() << AddressProblem::UnknownScheme << false;
    QTest::newRow("javascript") << "javascript://push.example.org" << QString() << AddressProblem::UnknownScheme
                                << false;
    QTest::newRow("path with a query") << "https://push.example.org/all/login_app.php?username=a" << QString()
                                       << AddressProblem::PathOrQuery << false;
    QTest::newRow("fragment") << "push.example.org#top" << QString() << AddressProblem::PathOrQuery << false;
    QTest::newRow("scheme only") << "https://" << QString() << AddressProblem::BadHost << false;
    QTest::newRow("port too large") << "push.example.org:70000" << QString() << AddressProblem::BadHost << false;
    QTest::newRow("port zero") << "push.example.org:0" << QString() << AddressProblem::BadHost << false;
    QTest::newRow("port not a number") << "push.example.org:http" << QString() << AddressProblem::BadHost << false;
    QTest::newRow("bad character in host") << "push<example>.org" << QString() << AddressProblem::BadHost << false;
}

void TestServiceAddress::normalise()
{
    QFETCH(QString, typed);
    QFETCH(QString, url);
    QFETCH(AddressProblem, problem);
    QFETCH(bool, consent);
    const service::ServiceAddress address = service::normaliseServiceAddress(typed);
    QCOMPARE(address.problem, problem);
    QCOMPARE(address.url, url);
    QCOMPARE(address.needsHttpConsent, consent);
    // What is stored reads back the same: the normalised form is a fixed point.
    if (address.accepted())
        QCOMPARE(service::normaliseServiceAddress(address.url).url, url);
}

void TestServiceAddress::problemTexts()
{
    // Every refusal explains itself in both languages, and the http warning names what travels readable.
    for (auto problem :
         {AddressProblem::Empty, AddressProblem::Spaces, AddressProblem::UserInfo, AddressProblem::UnknownScheme,
          AddressProblem::PathOrQuery, AddressProblem::BadHost, AddressProblem::PlainHttpToPublic}) {
        QVERIFY(!service::addressProblemText(problem, false).isEmpty());
        QVERIFY(service::addressProblemText(problem, true) != service::addressProblemText(problem, false));
    }
    QVERIFY(service::httpWarningText(QStringLiteral("http://10.0.0.2"), false).contains(QLatin1String("api key")));
    QVERIFY(service::httpWarningText(QStringLiteral("http://10.0.0.2"), true).contains(QStringLiteral("clé d'API")));
}

QTEST_GUILESS_MAIN(TestServiceAddress)
#include "tst_serviceaddress.moc"
