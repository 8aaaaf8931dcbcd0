"""Jobs run by the broker's job scheduler.

After the engine has started, the broker calls custom_schedules(), which returns
    (enabled, [{'time': schedule, 'job': function}, ...])
When enabled is True every job is added; each runs without arguments on the scheduler's
thread whenever it is due. Build the schedules with the lumora module:

    lumora.every(30).seconds          every 30 seconds
    lumora.every(2).hours             every 2 hours, at minute 0
    lumora.every().day.at("06:30")    every day at 06:30 local time
    (also lumora.every_seconds(n), lumora.every_hours(n), lumora.daily_at("HH:MM[:SS]"))

Example: publish a time signal to one device every morning:

    import lumora, extension_globals

    def morning():
        extension_globals.mqtt_publish("admin", "clock-1", "clock/set", "06:00", 1)

    def custom_schedules():
        return True, [{'time': lumora.every().day.at("06:00"), 'job': morning}]
"""


def custom_schedules():
    return False, []
