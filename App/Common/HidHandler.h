/*
    The three device events: controller gone, controller taken, input report.
*/
#pragma once

class HidHandler
{
public:
    HidHandler() {}

    virtual void removalCallBack() = 0;
    virtual void matchingCallBack() = 0;
    virtual void inputCallBack() = 0;

protected:
    // Never deleted through this interface.
    ~HidHandler() = default;
};
