/*
 * Turns any caught exception into text. `errorTextOf` gives the full text form, and
 * `errorMessageOf` passes that through `errorMessageFromText` to drop the class prefix.
 */
#include "ErrorMessage.h"

namespace palvex {

Error::Error(QString textForm) : m_textForm(std::move(textForm)), m_utf8(m_textForm.toUtf8()) {}

QString errorTextOf(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const Error*>(&error))
        return own->textForm();
    return QStringLiteral("Exception: ") + QString::fromUtf8(error.what());
}

QString errorTextOf(const std::exception_ptr& error)
{
    if (!error)
        return QStringLiteral("Unknown error");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorTextOf(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

QString errorMessageFromText(const QString& textForm)
{
    // Cuts at the first ": ", so "ApiException(404): Not found" gives "Not found". Text with a
    // line break, or text with nothing after the separator, is kept whole.
    const qsizetype separator = textForm.indexOf(QStringLiteral(": "));
    if (separator >= 0 && !textForm.contains(QLatin1Char('\n'))) {
        QString rest = textForm.mid(separator + 2);
        if (!rest.isEmpty())
            return rest;
    }
    return textForm;
}

QString errorMessageOf(const std::exception& error)
{
    return errorMessageFromText(errorTextOf(error));
}

QString errorMessageOf(const std::exception_ptr& error)
{
    return errorMessageFromText(errorTextOf(error));
}

} // namespace palvex
