#pragma once

#include <QString>
#include <QStringList>

class Preferences;

// The user's favourite servers, kept on this machine as a JSON array of server ids in the order
// in which they were added.
namespace favourites {

// The ids in `stored`: the text elements of a JSON array; anything else gives none.
QStringList fromText(const QString& stored);
QString toText(const QStringList& ids);

QStringList load(const Preferences& prefs);
// Adds `id`, or removes it when it is there; writes the new list and returns it.
QStringList toggle(Preferences& prefs, QStringList ids, const QString& id);

}  // namespace favourites
